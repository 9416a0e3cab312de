// core.hpp - the part of the service that owns the modules.
//
// The core lists the present modules (at every poll, and at once when the
// hot-plug monitor sees a HID device come or go), keeps one worker thread
// per known module, and tells its listeners - the front doors - about
// modules, their availability and their relay states. Front doors hand it
// commands; it never blocks them on a module.
#ifndef PURLANED_CORE_HPP
#define PURLANED_CORE_HPP

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "homeassistant.hpp"
#include "fd.hpp"
#include "registry.hpp"

namespace purlaned {

class Worker;
class HotplugMonitor;

// One module as the front doors see it.
struct ModuleView {
    ModuleFacts facts;
    std::string path;
    bool online = false;
    // Relays 1 to facts.relays; nullopt until read.
    std::array<std::optional<bool>, kMaxRelays> relays;
};

// Receives the core's events. Calls come from the core's threads, several
// at once for different modules, and in order for any one module; a
// listener must not block.
class Listener {
public:
    virtual ~Listener() = default;
    // A module became known, or returned (its facts may have changed).
    virtual void ModuleDescribed(const ModuleFacts &module) = 0;
    virtual void Availability(const std::string &module, bool online) = 0;
    // After every switch, and when a poll finds a relay changed.
    virtual void RelayState(const std::string &module, unsigned relay, bool on) = 0;
    // An absent module was dropped to make room for others; it is no
    // longer among the modules visited.
    virtual void ModuleForgotten(const std::string &module) { (void)module; }
};

// What became of one command.
struct Outcome {
    enum class Status {
        Done,      // switched; on is the relay's state as read back
        Unplugged, // the module is not there
        Busy,      // another program holds the module
        Failed,    // the module did not do it (error says why)
    };
    Status status = Status::Failed;
    bool on = false;
    std::string error;
};

// A command whose front door waits for its outcome. The worker starts it
// only if the front door has not given up on it, so a command that the
// front door reports as not done is never done later.
class CommandTicket {
public:
    using Clock = std::chrono::steady_clock;

    // Worker: false when the waiter gave up (do nothing); after true the
    // waiter can no longer give up and Finish must follow.
    bool Start();
    void Finish(Outcome outcome);

    // Front door: nullopt when the command did not start by @p start_by
    // (it never will). Once started it waits for the outcome, at most
    // until @p finish_by after that (a module's exchanges are bounded).
    std::optional<Outcome> Wait(Clock::time_point start_by, Clock::duration finish_within);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false;
    bool abandoned_ = false;
    std::optional<Outcome> outcome_;
};

struct CoreOptions {
    std::chrono::milliseconds poll_interval{2000};
    bool hotplug = true; // listen for udev events (besides polling)
    std::vector<MaxOnRule> max_on; // maximum on-times, by module name
};

class Core {
public:
    explicit Core(CoreOptions options);
    ~Core();
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    // Before Start.
    void AddListener(Listener *listener);

    // List the modules once, start their workers and the scan thread.
    void Start();

    // Stop scanning; every worker ends its pending pulses early (relay off),
    // reports its module offline and closes it. Idempotent.
    void Stop();

    enum class Submit { Queued, UnknownModule, Unplugged, UnknownRelay, QueueFull };
    // @p who asked is named in the log ("MQTT", "HTTP from 127.0.0.1").
    // With @p ticket, the worker reads the relay back after switching it
    // and tells the ticket the outcome.
    Submit Command(const std::string &module, unsigned relay, RelayCommand command, std::string who,
                   std::shared_ptr<CommandTicket> ticket = nullptr);

    // The relay count of a known module; 0 for none of that name.
    unsigned Relays(const std::string &module);

    // Call @p visit for every known module with its current view, each
    // under that module's lock: no event of that module comes between the
    // view and what @p visit does with it (a front door republishing after
    // a reconnect cannot overwrite a newer state with an older one).
    void VisitModules(const std::function<void(const ModuleView &)> &visit);

    // Ask for a scan as soon as possible (hot-plug event).
    void ScanSoon();

private:
    class Fanout;
    void ScanLoop();
    void Scan();

    CoreOptions options_;
    std::unique_ptr<Fanout> fanout_;
    Registry registry_; // scan thread only (and Start)
    std::unique_ptr<HotplugMonitor> hotplug_;

    std::mutex workers_mu_;
    std::map<std::string, std::unique_ptr<Worker>> workers_;

    std::mutex scan_mu_;
    bool scan_soon_ = false;
    bool stopping_ = false;
    bool stopped_ = false; // the owner's thread only
    UniqueFd wake_; // eventfd: wakes the scan thread
    std::thread scan_thread_;
    std::string last_list_error_;
};

} // namespace purlaned

#endif
