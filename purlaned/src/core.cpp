/*
 * Core runs the module scan and owns one Worker per known module, keyed by name in workers_. Scan
 * lists the modules, lets registry_ turn the list into changes, and turns each change into
 * creating, reattaching, detaching or dropping a worker. Fanout passes the resulting events on to
 * each added Listener. The scan thread started by Start repeats Scan each poll interval, and
 * sooner when woken through the eventfd by ScanSoon or by hotplug events. Commands go through
 * Command, which checks module, relay and attachment under workers_mu_ before queuing on the
 * worker; a CommandTicket lets the submitter wait for the result.
 */
#include "core.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <cstdint>

#include "hotplug.hpp"
#include "log.hpp"
#include "worker.hpp"

namespace purlaned {

// Forwards each event to the listeners in the order they were added. Workers are given this single
// object as their listener.
class Core::Fanout final : public Listener {
public:
    std::vector<Listener *> listeners;

    void ModuleDescribed(const ModuleFacts &module) override
    {
        for (Listener *l : listeners)
            l->ModuleDescribed(module);
    }
    void Availability(const std::string &module, bool online) override
    {
        for (Listener *l : listeners)
            l->Availability(module, online);
    }
    void RelayState(const std::string &module, unsigned relay, bool on) override
    {
        for (Listener *l : listeners)
            l->RelayState(module, relay, on);
    }
    void ModuleForgotten(const std::string &module) override
    {
        for (Listener *l : listeners)
            l->ModuleForgotten(module);
    }
};

namespace {

// serial_text stays empty unless PrintableSerial accepts the raw serial bytes.
ModuleFacts FactsOf(const KnownModule &m)
{
    ModuleFacts f;
    f.name = m.name;
    f.serial_named = m.serial_named;
    f.version = m.version;
    f.kind = m.kind;
    f.relays = m.relays;
    if (PrintableSerial(m.serial))
        f.serial_text.assign(m.serial.begin(), m.serial.end());
    return f;
}

// Wake the scan thread through its eventfd, when it has one. The write
// cannot fail for a full counter: it stays far below the limit.
void Wake(const UniqueFd &wake)
{
    std::uint64_t one = 1;
    // An eventfd adds each write to its counter, so several wakes before the next read show as one
    // POLLIN.
    if (wake && write(wake.Get(), &one, sizeof one) < 0) {
    }
}

} // namespace

// wake_ is nonblocking, so a read of an empty counter returns an error instead of stalling the
// scan thread.
Core::Core(CoreOptions options)
    : options_(options), fanout_(std::make_unique<Fanout>()),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Core::~Core() { Stop(); }

void Core::AddListener(Listener *listener) { fanout_->listeners.push_back(listener); }

// Scans once on the calling thread before the scan thread exists, so modules already present have
// workers when Start returns.
void Core::Start()
{
    if (options_.hotplug) {
        std::string why;
        hotplug_ = HotplugMonitor::Open(why);
        if (!hotplug_)
            log::Warning() << why << ": modules are noticed at each poll only";
    }
    Scan();
    scan_thread_ = std::thread([this] { ScanLoop(); });
}

void Core::Stop()
{
    if (stopped_)
        return;
    // A second Stop, such as the destructor's after an explicit call, returns at once.
    stopped_ = true;
    {
        std::lock_guard lk(scan_mu_);
        // stopping_ is set under scan_mu_ before the wake, and ScanLoop checks it under the same
        // lock after every poll, so the loop cannot miss it.
        stopping_ = true;
    }
    Wake(wake_);
    if (scan_thread_.joinable())
        scan_thread_.join();
    // All workers end at once: each may wait on its own module.
    std::lock_guard lk(workers_mu_);
    for (auto &[name, worker] : workers_)
        worker->RequestStop();
    for (auto &[name, worker] : workers_)
        worker->Join();
    workers_.clear();
}

void Core::ScanSoon()
{
    std::lock_guard lk(scan_mu_);
    scan_soon_ = true;
    Wake(wake_);
}

void Core::ScanLoop()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point next = Clock::now() + options_.poll_interval;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        // Without a hotplug monitor only the first entry is polled, so its -1 descriptor is never
        // used.
        pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {hotplug_ ? hotplug_->Fd() : -1, POLLIN, 0}};
        // A deadline already passed gives a timeout of 0, so the scan runs at once. With 12 s
        // left, poll waits up to 12000 ms.
        int timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
        poll(fds, hotplug_ ? 2 : 1, timeout);
        bool soon = false;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            if (read(wake_.Get(), &count, sizeof count) < 0) {
                // Nothing to read: another wake-up took it.
            }
        }
        {
            std::lock_guard lk(scan_mu_);
            if (stopping_)
                return;
            soon = std::exchange(scan_soon_, false);
        }
        // Drain reports whether the hotplug events call for a scan; if so, one runs before the
        // interval is up.
        if (hotplug_ && (fds[1].revents & POLLIN) && hotplug_->Drain())
            soon = true;
        if (soon || Clock::now() >= next) {
            Scan();
            // next is counted from the end of the scan, so a slow scan delays the following one
            // rather than causing scans back to back.
            next = Clock::now() + options_.poll_interval;
        }
    }
}

void Core::Scan()
{
    std::error_code ec;
    std::vector<purlane::ModuleInfo> listed = purlane::ListModules(ec);
    if (ec) {
        // A listing error is logged only when its message changes, so a lasting failure is not
        // repeated at every poll. Success clears it, so the same error is logged again after a
        // recovery.
        if (ec.message() != last_list_error_)
            log::Warning() << "cannot list the modules: " << ec.message();
        last_list_error_ = ec.message();
        return;
    }
    last_list_error_.clear();
    // A module whose relay is still to be switched off as planned is kept.
    auto may_forget = [this](const std::string &name) {
        std::lock_guard lk(workers_mu_);
        auto it = workers_.find(name);
        return it == workers_.end() || !it->second->PlanPending();
    };
    for (const Change &c : registry_.Update(listed, may_forget)) {
        const KnownModule *known = registry_.Find(c.name);
        switch (c.kind) {
        case Change::Kind::Added: {
            ModuleFacts facts = FactsOf(*known);
            log::Info() << "module " << c.name << " found at " << c.path << " (" << prl_kind_name(known->kind)
                        << ", " << known->relays << (known->relays == 1 ? " relay" : " relays") << ", serial "
                        << log::Quote(std::string(known->serial.begin(), known->serial.end()))
                        << (known->version ? ", firmware " + std::to_string(known->version) : std::string()) << ")";
            auto worker = std::make_unique<Worker>(facts, options_.poll_interval,
                                                   MaxOnFor(options_.max_on, c.name), *fanout_);
            // A reference is kept because the unique_ptr is moved into the map just below.
            Worker &added = *worker;
            {
                std::lock_guard lk(workers_mu_);
                workers_.emplace(c.name, std::move(worker));
            }
            // Listed before it is announced: whoever hears of it finds it.
            fanout_->ModuleDescribed(facts);
            // Attach runs outside workers_mu_, after listeners have been told of the module.
            added.Attach(c.path, known->version);
            break;
        }
        case Change::Kind::Returned: {
            log::Info() << "module " << c.name << " back at " << c.path;
            std::lock_guard lk(workers_mu_);
            // at() relies on a worker existing for the name. In Scan, only Forgotten removes a
            // worker from the map.
            Worker &w = *workers_.at(c.name);
            w.Attach(c.path, known->version);
            fanout_->ModuleDescribed(w.Facts());
            break;
        }
        case Change::Kind::Gone: {
            log::Info() << "module " << c.name << " unplugged";
            std::lock_guard lk(workers_mu_);
            workers_.at(c.name)->Detach();
            break;
        }
        case Change::Kind::Forgotten: {
            log::Info() << "module " << c.name << ", last at " << c.path << ", forgotten to make room";
            std::unique_ptr<Worker> gone;
            {
                std::lock_guard lk(workers_mu_);
                auto it = workers_.find(c.name);
                if (it != workers_.end()) {
                    // The worker is taken out under the lock but destroyed after the lock is
                    // released, so its stop never holds workers_mu_.
                    gone = std::move(it->second);
                    workers_.erase(it);
                }
            }
            gone.reset(); // absent: its stop waits on no module
            // Listeners hear of the forgetting only after the worker has been destroyed.
            fanout_->ModuleForgotten(c.name);
            break;
        }
        case Change::Kind::Unusable:
            log::Warning() << "device " << c.path << " not bridged: " << c.reason;
            break;
        }
    }
}

// Start and Wait settle under mu_ which of them comes first. Once Wait has abandoned the ticket,
// Start returns false; once Start has succeeded, Wait no longer gives up at start_by.
bool CommandTicket::Start()
{
    std::lock_guard lk(mu_);
    if (abandoned_)
        return false;
    started_ = true;
    return true;
}

void CommandTicket::Finish(Outcome outcome)
{
    std::lock_guard lk(mu_);
    outcome_ = std::move(outcome);
    cv_.notify_all();
}

// Uses two deadlines: start_by bounds the time spent queued, and finish_within bounds the run once
// started. It gives nullopt and abandons the ticket if the command never started in time, and a
// Failed outcome if it started but did not finish in time.
std::optional<Outcome> CommandTicket::Wait(Clock::time_point start_by, Clock::duration finish_within)
{
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, start_by, [&] { return started_ || outcome_.has_value(); })) {
        abandoned_ = true;
        return std::nullopt;
    }
    if (!cv_.wait_for(lk, finish_within, [&] { return outcome_.has_value(); }))
        return Outcome{Outcome::Status::Failed, false, "the module did not answer in time"};
    return outcome_;
}

// Checks run in order: unknown module, then relay outside 1 to Relays(), then unplugged, then a
// full queue. For example, relay 3 on a two-relay module gives UnknownRelay even when the module
// is unplugged.
Core::Submit Core::Command(const std::string &module, unsigned relay, RelayCommand command, std::string who,
                           std::shared_ptr<CommandTicket> ticket)
{
    std::lock_guard lk(workers_mu_);
    auto it = workers_.find(module);
    if (it == workers_.end())
        return Submit::UnknownModule;
    if (relay < 1 || relay > it->second->Relays())
        return Submit::UnknownRelay;
    if (!it->second->Attached())
        return Submit::Unplugged;
    return it->second->Submit(relay, command, std::move(who), std::move(ticket)) ? Submit::Queued
                                                                                : Submit::QueueFull;
}

unsigned Core::Relays(const std::string &module)
{
    std::lock_guard lk(workers_mu_);
    auto it = workers_.find(module);
    // Gives 0 for a module with no worker.
    return it == workers_.end() ? 0 : it->second->Relays();
}

// The visitor runs with workers_mu_ held, and std::mutex is not recursive. It must therefore not
// call Core methods that take that lock, such as Command or Relays.
void Core::VisitModules(const std::function<void(const ModuleView &)> &visit)
{
    std::lock_guard lk(workers_mu_);
    for (auto &[name, worker] : workers_)
        worker->Visit(visit);
}

} // namespace purlaned
