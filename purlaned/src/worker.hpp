// worker.hpp - one thread per known module: its commands, pulses and polls.
//
// Every exchange with a module happens on its worker thread, so a module
// that waits out its reply bound holds up nothing but its own queue.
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

    Worker(ModuleFacts facts, std::chrono::milliseconds poll_interval, Listener &out);
    ~Worker(); // Stop()
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // The module is present at @p path (again); it is opened, read and
    // reported on its thread.
    void Attach(const std::string &path, unsigned version);
    // The module is gone: closed and reported offline.
    void Detach();
    bool Attached() const { return attached_; }

    // False when the queue is full.
    bool Submit(unsigned relay, RelayCommand command, std::shared_ptr<CommandTicket> ticket = nullptr);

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
        std::shared_ptr<CommandTicket> ticket; // may be null
    };

    void Run();
    void ApplyPlug(const std::string &path);
    void Execute(const Job &job);
    void Poll();
    void EndPulse(unsigned index, const char *why);
    void Finish();
    bool EnsureOpen(std::error_code *why = nullptr);
    // An exchange failed: log it (always for a command, once per reason
    // for a poll), drop a dead handle, report offline unless the module
    // was only busy with another program.
    void Failed(const std::string &what, std::error_code ec, bool command);
    void SetOnline(bool online, const std::string &why = {});
    void SetRelay(unsigned index, bool on);

    const std::string name_;
    const std::chrono::milliseconds poll_interval_;
    Listener &out_;

    // Shared with the other threads, under mu_.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    std::string desired_path_; // empty: detached
    bool plug_changed_ = false;
    bool stop_ = false;
    std::atomic<bool> attached_{false};

    // The view front doors see, under view_mu_; events are sent under it.
    std::mutex view_mu_;
    ModuleView view_;
    bool availability_told_ = false;

    // The worker thread's own.
    purlane::Module handle_;
    std::string path_;
    std::array<std::optional<Clock::time_point>, kRelays> pulse_end_;
    Clock::time_point next_poll_;
    std::string last_problem_;

    std::thread thread_;
};

} // namespace purlaned

#endif
