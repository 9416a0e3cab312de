/*
 * Runs one thread per module: Attach, Detach, Submit and RequestStop only change fields under mu_
 * and wake the thread through cv_. Run takes the queued jobs and any plug change under that lock,
 * then does every exchange with the module outside it. Execute switches relays, Poll reads them
 * all on schedule, and SwitchOffAsPlanned carries out the off_at_ plans. Their results reach view_
 * (under view_mu_) and the Listener through SetOnline and SetRelay. Finish runs once on stop: it
 * switches off each relay that still has a plan and reports the module offline.
 */
#include "worker.hpp"

#include <algorithm>
#include <sstream>

#include "log.hpp"

namespace purlaned {

namespace {

// Failures after which the handle is dead and the module must be opened
// again (it went away, or the system refused it).
bool HandleDead(std::error_code ec)
{
    using purlane::Errc;
    // Busy is left out, so a module that is only busy with another program keeps its handle.
    return ec == Errc::Unplugged || ec == Errc::Io || ec == Errc::NotFound ||
           ec == Errc::PermissionDenied;
}

std::string Seconds(std::chrono::milliseconds ms)
{
    std::ostringstream out;
    // For example, 250 ms prints "0.25 s" and 30000 ms prints "30 s".
    out << ms.count() / 1000.0 << " s";
    return out.str();
}

} // namespace

// name_ and relays_ are copied from facts in the initialiser list, before the body moves facts
// into view_.
Worker::Worker(ModuleFacts facts, std::chrono::milliseconds poll_interval, MaxOnTimes max_on, Listener &out)
    : name_(facts.name), relays_(facts.relays), poll_interval_(poll_interval), max_on_(max_on), out_(out)
{
    view_.facts = std::move(facts);
    // The thread starts after every member is initialised, so Run never sees a half-built Worker.
    thread_ = std::thread([this] { Run(); });
}

Worker::~Worker() { Stop(); }

void Worker::Attach(const std::string &path, unsigned version)
{
    {
        // The view is updated and view_mu_ released before mu_ is taken, so this method never
        // holds both locks at once.
        std::lock_guard lk(view_mu_);
        view_.facts.version = version;
        view_.path = path;
    }
    std::lock_guard lk(mu_);
    // Only the wanted path is recorded here; ApplyPlug opens it later on the worker thread.
    desired_path_ = path;
    plug_changed_ = true;
    attached_ = true;
    cv_.notify_one();
}

void Worker::Detach()
{
    std::lock_guard lk(mu_);
    // An empty wanted path makes ApplyPlug close the handle and report the module offline.
    desired_path_.clear();
    plug_changed_ = true;
    attached_ = false;
    cv_.notify_one();
}

bool Worker::Submit(unsigned relay, RelayCommand command, std::string who, std::shared_ptr<CommandTicket> ticket)
{
    std::lock_guard lk(mu_);
    // When the queue is full the job is refused and its ticket is left untouched for the caller to
    // answer.
    if (queue_.size() >= kMaxQueue)
        return false;
    queue_.push_back({relay, command, std::move(who), std::move(ticket)});
    cv_.notify_one();
    return true;
}

void Worker::RequestStop()
{
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_one();
}

void Worker::Join()
{
    if (thread_.joinable())
        thread_.join();
}

void Worker::Visit(const std::function<void(const ModuleView &)> &visit)
{
    std::lock_guard lk(view_mu_);
    visit(view_);
}

ModuleFacts Worker::Facts()
{
    std::lock_guard lk(view_mu_);
    return view_.facts;
}

void Worker::Run()
{
    for (;;) {
        std::deque<Job> jobs;
        std::optional<std::string> plug;
        bool stop = false;
        {
            std::unique_lock lk(mu_);
            auto ready = [&] { return stop_ || plug_changed_ || !queue_.empty(); };
            // Polls and planned switch-offs are due only while the module
            // is here.
            std::optional<Clock::time_point> wake;
            // With no module present there is no wake time, so plans whose time has passed wait
            // here until a notification such as Attach arrives.
            if (!path_.empty()) {
                wake = next_poll_;
                // The thread wakes at the earliest due time, for example in 200 ms when relay 2's
                // plan is due then and the next poll is 1 s away.
                for (const OffPlan &plan : off_at_)
                    if (plan.at && *plan.at < *wake)
                        wake = *plan.at;
            }
            if (wake)
                cv_.wait_until(lk, *wake, ready);
            else
                cv_.wait(lk, ready);
            // The swap takes every queued job and empties queue_, so Submit can queue more while
            // these run.
            jobs.swap(queue_);
            stop = stop_;
            if (plug_changed_) {
                plug = desired_path_;
                plug_changed_ = false;
            }
        }
        // The plug change is applied before the jobs, so jobs queued after an Attach run against
        // the new path.
        if (plug)
            ApplyPlug(*plug);
        // Stop is checked before the jobs, so jobs taken in this pass are not executed.
        if (stop) {
            Finish();
            return;
        }
        for (const Job &job : jobs)
            Execute(job);
        if (!path_.empty()) {
            Clock::time_point now = Clock::now();
            for (unsigned i = 0; i < relays_; ++i)
                if (off_at_[i].at && *off_at_[i].at <= now)
                    SwitchOffAsPlanned(i);
        }
        // Recomputed on every pass from the plans, which lets other threads read it without a
        // lock.
        plan_pending_ = std::any_of(off_at_.begin(), off_at_.end(), [](const OffPlan &p) { return p.at.has_value(); });
        if (path_.empty())
            continue;
        if (Clock::now() >= next_poll_) {
            Poll();
            // The interval counts from the end of the poll, not from when it was due.
            next_poll_ = Clock::now() + poll_interval_;
        }
    }
}

void Worker::ApplyPlug(const std::string &path)
{
    // A fresh handle either way: a module plugged in again at the same path
    // is a new device, and the old handle stays dead.
    handle_ = purlane::Module();
    path_ = path;
    last_problem_.clear();
    // A switch-off that failed (the module was going, or failing) is tried
    // at once when it returns, not after the grown delay.
    for (OffPlan &plan : off_at_) {
        // Only plans that have already failed a try (retry above 0) are moved to now; plans that
        // were never tried keep their time.
        if (plan.at && plan.retry > std::chrono::milliseconds(0))
            plan.at = Clock::now();
        // Resetting retry restarts the doubling: clamp(0 * 2, 250 ms, 30 s) gives 250 ms again.
        plan.retry = std::chrono::milliseconds(0);
    }
    if (path.empty()) {
        SetOnline(false);
        return;
    }
    // Making the poll due at once means the Run pass that applied this plug opens and reads the
    // module right away.
    next_poll_ = Clock::now(); // open and read it now
}

bool Worker::EnsureOpen(std::error_code *why)
{
    if (handle_)
        return true;
    // With no path, false is returned and why is left unset; Execute then reports NotFound.
    if (path_.empty())
        return false;
    std::error_code ec;
    purlane::Module m = purlane::Module::OpenPath(path_, ec);
    if (ec) {
        if (why)
            *why = ec;
        // Open failures count as poll failures, so the same reason is logged only once.
        Failed("cannot open " + path_, ec, false);
        return false;
    }
    handle_ = std::move(m);
    return true;
}

void Worker::Failed(const std::string &what, std::error_code ec, bool command)
{
    std::string problem = what + ": " + ec.message();
    // last_problem_ is cleared after each successful exchange, so a repeated poll failure is
    // logged again only after a success in between.
    if (command || problem != last_problem_)
        log::Warning() << "module " << name_ << ": " << problem;
    last_problem_ = problem;
    if (HandleDead(ec))
        handle_ = purlane::Module();
    if (ec != purlane::Errc::Busy)
        SetOnline(false);
}

void Worker::SetOnline(bool online, const std::string &why)
{
    std::lock_guard lk(view_mu_);
    // The first call always reaches the Listener, even when it reports offline, but "offline" is
    // logged only after an earlier report.
    if (availability_told_ && view_.online == online)
        return;
    bool was_told = availability_told_;
    view_.online = online;
    availability_told_ = true;
    if (online)
        log::Info() << "module " << name_ << " online" << why;
    else if (was_told)
        log::Info() << "module " << name_ << " offline";
    out_.Availability(name_, online);
}

void Worker::SetRelay(unsigned index, bool on)
{
    std::lock_guard lk(view_mu_);
    view_.relays[index] = on;
    // index counts from 0, while the Listener gets the relay number from 1.
    out_.RelayState(name_, index + 1, on);
}

void Worker::Execute(const Job &job)
{
    const unsigned index = job.relay - 1;
    const RelayCommand &c = job.command;
    // A front door that gave up waiting has answered "not done".
    if (job.ticket && !job.ticket->Start())
        return;
    auto tell = [&](Outcome::Status status, bool on, std::string error = {}) {
        if (job.ticket)
            job.ticket->Finish(Outcome{status, on, std::move(error)});
    };
    auto tell_failure = [&](std::error_code ec) {
        using purlane::Errc;
        // Busy maps to Busy, Unplugged or NotFound map to Unplugged, and every other error maps to
        // Failed.
        Outcome::Status status = ec == Errc::Busy ? Outcome::Status::Busy
                                 : ec == Errc::Unplugged || ec == Errc::NotFound ? Outcome::Status::Unplugged
                                                                                 : Outcome::Status::Failed;
        tell(status, false, ec.message());
    };
    // A planned switch-off stays until a later switch is acknowledged.
    std::string what = "relay " + std::to_string(job.relay) + " " +
                       (c.kind == RelayCommand::Kind::Pulse ? "pulse " + std::to_string(c.pulse_ms) + " ms"
                                                            : std::string(ToString(c.kind)));
    if (path_.empty()) {
        log::Warning() << "module " << name_ << ": " << what << " not done: unplugged";
        return tell(Outcome::Status::Unplugged, false, "unplugged");
    }
    std::error_code open_ec;
    if (!EnsureOpen(&open_ec)) {
        log::Warning() << "module " << name_ << ": " << what << " not done: cannot open it";
        return tell_failure(open_ec ? open_ec : make_error_code(purlane::Errc::NotFound));
    }
    // On and Pulse switch the relay on and Off switches it off; Toggle first reads the relay and
    // switches it to the opposite state.
    bool on = c.kind != RelayCommand::Kind::Off;
    if (c.kind == RelayCommand::Kind::Toggle) {
        bool now = false;
        if (std::error_code ec = handle_.GetRelay(job.relay, now)) {
            Failed(what + " (reading it)", ec, true);
            return tell_failure(ec);
        }
        on = !now;
    }
    if (std::error_code ec = handle_.SetRelay(job.relay, on)) {
        Failed(what, ec, true);
        return tell_failure(ec);
    }
    last_problem_.clear();
    SetOnline(true);
    // The plan is replaced only here, after an acknowledged switch; every failure above returns
    // before this line and leaves the old plan.
    PlanAfterSwitch(index, on,
                    c.kind == RelayCommand::Kind::Pulse ? std::optional(std::chrono::milliseconds(c.pulse_ms))
                                                        : std::nullopt);
    log::Info() << "module " << name_ << ": relay " << job.relay << " " << OnOff(on)
                << (c.kind == RelayCommand::Kind::Pulse ? " for " + std::to_string(c.pulse_ms) + " ms"
                                                        : std::string())
                << ", asked by " << job.who;
    // The state is read back only when someone waits for the answer; otherwise the view takes the
    // switched value.
    if (job.ticket) {
        // The waiter is told what the module says now. The switch itself
        // was acknowledged, so a failed read leaves the state as switched.
        bool read = on;
        if (std::error_code ec = handle_.GetRelay(job.relay, read)) {
            log::Warning() << "module " << name_ << ": " << what << " done, reading it back failed: "
                           << ec.message();
            read = on;
        }
        on = read;
    }
    SetRelay(index, on);
    tell(Outcome::Status::Done, on);
}

void Worker::PlanAfterSwitch(unsigned index, bool on, std::optional<std::chrono::milliseconds> pulse)
{
    OffPlan &plan = off_at_[index];
    plan = OffPlan{};
    // Switching off clears any plan and makes no new one.
    if (!on)
        return;
    const Clock::time_point now = Clock::now();
    if (pulse) {
        plan.at = now + *pulse;
        plan.why = "pulse ended";
    }
    // The earlier limit wins: a 5000 ms pulse under a 2 s maximum on-time gives a plan at now + 2
    // s with the maximum-on-time reason.
    if (max_on_[index] && (!plan.at || now + *max_on_[index] < *plan.at)) {
        plan.at = now + *max_on_[index];
        plan.why = "maximum on-time of " + Seconds(*max_on_[index]) + " reached";
    }
}

void Worker::SwitchOffAsPlanned(unsigned index)
{
    OffPlan &plan = off_at_[index];
    const std::string relay = "relay " + std::to_string(index + 1);
    std::error_code ec;
    if (EnsureOpen(&ec)) {
        ec = handle_.SetRelay(index + 1, false);
        if (!ec) {
            log::Info() << "module " << name_ << ": " << relay << " OFF, " << plan.why;
            plan = OffPlan{};
            last_problem_.clear();
            SetOnline(true);
            SetRelay(index, false);
            return;
        }
        Failed(relay + " off (" + plan.why + ")", ec, false);
    }
    // Successive delays after failures are 250 ms, 500 ms, 1 s and so on up to 16 s; the next
    // doubling, 32 s, is capped at 30 s. The plan's reason is kept.
    plan.retry = std::clamp(plan.retry * 2, kFirstOffRetry, kMaxOffRetry);
    log::Warning() << "module " << name_ << ": " << relay << " is still ON past its planned end ("
                   << plan.why << "): " << (ec ? ec.message() : std::string("cannot open it"))
                   << "; trying again in " << Seconds(plan.retry);
    plan.at = Clock::now() + plan.retry;
}

void Worker::Poll()
{
    if (!EnsureOpen())
        return;
    // Every relay in one call: one exchange on a board that reports them
    // all at once.
    unsigned mask = 0;
    if (std::error_code ec = handle_.GetRelays(mask)) {
        Failed("reading the relays", ec, false);
        return;
    }
    std::array<bool, kMaxRelays> on{};
    for (unsigned i = 0; i < relays_; ++i)
        on[i] = (mask >> i) & 1u;
    last_problem_.clear();
    bool was_online;
    std::array<std::optional<bool>, kMaxRelays> known;
    {
        std::lock_guard lk(view_mu_);
        // Online counts only after it has been reported, so the first successful poll reports the
        // module and every relay.
        was_online = view_.online && availability_told_;
        known = view_.relays;
    }
    if (!was_online)
        SetOnline(true, " at " + path_);
    for (unsigned i = 0; i < relays_; ++i) {
        // An unknown (empty) known state never equals a reading, so those relays are always
        // reported.
        if (was_online && known[i] == on[i])
            continue;
        // A change is logged only against an earlier known state, so the first reading is not
        // logged.
        if (was_online && known[i])
            log::Info() << "module " << name_ << ": relay " << i + 1 << " is " << OnOff(on[i])
                        << ", switched by another program";
        // Switched on behind this service's back (or before it started):
        // the maximum on-time holds all the same.
        if (on[i] && !off_at_[i].at)
            PlanAfterSwitch(i, true, std::nullopt);
        SetRelay(i, on[i]);
    }
}

void Worker::Finish()
{
    for (unsigned i = 0; i < relays_; ++i) {
        if (!off_at_[i].at)
            continue;
        // SetRelay returns an error code, so !... means the switch was acknowledged. The plan is
        // cleared below either way.
        if (!path_.empty() && EnsureOpen() && !handle_.SetRelay(i + 1, false)) {
            SetRelay(i, false);
            log::Info() << "module " << name_ << ": relay " << i + 1 << " OFF, planned end ("
                        << off_at_[i].why << ") brought forward by the stop";
        } else {
            log::Warning() << "module " << name_ << ": relay " << i + 1
                           << " could not be switched off at the stop; it may still be ON";
        }
        off_at_[i] = OffPlan{};
    }
    {
        std::lock_guard lk(view_mu_);
        // The Listener is called only when the module was online, and no log line is written,
        // unlike SetOnline.
        if (view_.online) {
            view_.online = false;
            out_.Availability(name_, false);
        }
    }
    handle_ = purlane::Module();
}

} // namespace purlaned
