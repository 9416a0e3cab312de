// worker.hpp - one thread per known module: its commands, pulses and polls.
//
// Every exchange with a module happens on its worker thread, so a module
// that waits out its reply bound holds up nothing but its own queue.
//
// Invariant: a relay that this service switched on for a time (a pulse, or
// any ON under a maximum on-time) has a planned switch-off, off_at_, that
// only a switch the module acknowledged replaces or clears. A command that
// fails leaves the plan as it was; a switch-off that fails is tried again,
// with a growing delay, for as long as the module is here; while it is gone
// the plan waits, and is carried out as soon as it returns (at once when
// its time has passed). Stopping carries out every plan still pending.
#ifndef PURLANED_WORKER_HPP
#define PURLANED_WORKER_HPP

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core.hpp"
#include "purlane.hpp"

namespace purlaned {

class Worker {
public:
    // Commands waiting beyond this many are refused.
    static constexpr std::size_t kMaxQueue = 256;

    // A switch-off that failed is tried again after this, doubling up to
    // the cap.
    static constexpr std::chrono::milliseconds kFirstOffRetry{250};
    static constexpr std::chrono::milliseconds kMaxOffRetry{30000};

    Worker(ModuleFacts facts, std::chrono::milliseconds poll_interval, MaxOnTimes max_on, Listener &out);
    ~Worker(); // Stop()
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // The module is present at @p path (again); it is opened, read and
    // reported on its thread.
    void Attach(const std::string &path, unsigned version);
    // The module is gone: closed and reported offline.
    void Detach();
    bool Attached() const { return attached_; }
    // The module's relay count, fixed for the worker's life.
    unsigned Relays() const { return relays_; }
    // A relay is still to be switched off as planned.
    bool PlanPending() const { return plan_pending_; }

    // False when the queue is full.
    // @p who asked, for the log ("MQTT", "HTTP from ...").
    bool Submit(unsigned relay, RelayCommand command, std::string who,
                std::shared_ptr<CommandTicket> ticket = nullptr);

    // Start ending: pending pulses end now (relay off), the module is
    // reported offline and closed. Join() waits for that.
    void RequestStop();
    void Join();
    void Stop()
    {
        RequestStop();
        Join();
    }

    // @p visit with the current view, under the view lock.
    void Visit(const std::function<void(const ModuleView &)> &visit);
    ModuleFacts Facts();

private:
    using Clock = std::chrono::steady_clock;
    struct Job {
        unsigned relay;
        RelayCommand command;
        std::string who;
        std::shared_ptr<CommandTicket> ticket; // may be null
    };

    void Run();
    void ApplyPlug(const std::string &path);
    void Execute(const Job &job);
    void Poll();
    // Carry out relay @p index's planned switch-off; when it fails, plan
    // the next try.
    void SwitchOffAsPlanned(unsigned index);
    // After an acknowledged switch of relay @p index to @p on: the plan
    // that follows from it (a pulse of @p pulse, or the maximum on-time).
    void PlanAfterSwitch(unsigned index, bool on, std::optional<std::chrono::milliseconds> pulse);
    void Finish();
    bool EnsureOpen(std::error_code *why = nullptr);
    // An exchange failed: log it (always for a command, once per reason
    // for a poll), drop a dead handle, report offline unless the module
    // was only busy with another program.
    void Failed(const std::string &what, std::error_code ec, bool command);
    void SetOnline(bool online, const std::string &why = {});
    void SetRelay(unsigned index, bool on);

    const std::string name_;
    const unsigned relays_;
    const std::chrono::milliseconds poll_interval_;
    const MaxOnTimes max_on_;
    Listener &out_;

    // Shared with the other threads, under mu_.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    std::string desired_path_; // empty: detached
    bool plug_changed_ = false;
    bool stop_ = false;
    std::atomic<bool> attached_{false};
    std::atomic<bool> plan_pending_{false};

    // The view front doors see, under view_mu_; events are sent under it.
    std::mutex view_mu_;
    ModuleView view_;
    bool availability_told_ = false;

    // The worker thread's own.
    purlane::Module handle_;
    std::string path_;
    struct OffPlan {
        std::optional<Clock::time_point> at; // nullopt: none
        std::string why;                     // "pulse ended", ...
        std::chrono::milliseconds retry{0};  // after a failed try: the next delay
    };
    std::array<OffPlan, kMaxRelays> off_at_; // relays 1 to relays_
    Clock::time_point next_poll_;
    std::string last_problem_;

    std::thread thread_;
};

} // namespace purlaned

#endif
