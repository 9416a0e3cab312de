// http.hpp - the HTTP front door: a JSON API, a stream of events
// (Server-Sent Events) and the web panel, all served by cpp-httplib.
//
//   GET  /api/modules                          every module with its relays (1..N)
//   PUT  /api/modules/<module>/relays/<n>      {"state": "on"|"off"}
//   POST /api/modules/<module>/relays/<n>/pulse {"ms": 1..3600000}
//   POST /api/modules/<module>/relays/<n>/toggle {}
//   GET  /api/events                           a snapshot, then every change
//   GET  /                                     the panel (and its files)
//
// Every /api request must bear the token, and every request must be
// addressed to an address or to this host's own name (a page elsewhere
// cannot reach the service by rebinding a name of its own). The defences
// against clients that hold connections, send too much or too slowly are
// described in http.cpp.
#ifndef PURLANED_HTTP_HPP
#define PURLANED_HTTP_HPP

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core.hpp"

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace purlaned {

class Clients;
class GuardedServer;

// A module as the API shows it: name, kind ("purlane", "hid-relay"),
// relay_count, serial (null when not printable), version (null when the
// board has none), path, availability, and each of its relays with its
// state ("on", "off", null until read).
nlohmann::json ModuleJson(const ModuleView &v);

struct HttpOptions {
    std::string host = "127.0.0.1";
    int port = 8430;   // 0: any free port
    std::string token; // needed: Start fails without one
};

class HttpFrontDoor final : public Listener {
public:
    // Request bodies beyond this are refused unread (413).
    static constexpr std::size_t kMaxBody = 1024;
    // Event streams open at once, and from one client address; one more is
    // refused (503).
    static constexpr int kMaxStreams = 16;
    static constexpr int kMaxStreamsPerClient = 8;
    // Connections served at once, and from one client address; more are
    // answered 503 and closed unread.
    static constexpr int kMaxConnections = 64;
    static constexpr int kMaxPerClient = 24;
    // Events kept for streams that lag; a stream further behind is closed
    // (its page reconnects and starts from a fresh snapshot).
    static constexpr std::size_t kEventBacklog = 512;

    HttpFrontDoor(HttpOptions options, Core &core);
    ~HttpFrontDoor() override;
    HttpFrontDoor(const HttpFrontDoor &) = delete;
    HttpFrontDoor &operator=(const HttpFrontDoor &) = delete;

    // Bind and start serving on a thread of its own; false with @p error
    // set when the address cannot be bound.
    bool Start(std::string &error);
    // Close every event stream, stop serving, join. Idempotent.
    void Stop();

    void ModuleDescribed(const ModuleFacts &module) override;
    void Availability(const std::string &module, bool online) override;
    void RelayState(const std::string &module, unsigned relay, bool on) override;
    void ModuleForgotten(const std::string &module) override;

private:
    enum class Action { Set, Pulse, Toggle };

    void Routes();
    bool AllowedHost(const std::string &host) const;
    // Host, Origin, Sec-Fetch-Site and token; false with the refusal
    // written to @p res.
    bool Admit(const httplib::Request &req, httplib::Response &res, bool changes_state);
    // Logged without the token; repeated failures from one address wait.
    void TokenFailed(const httplib::Request &req);
    void ListModules(httplib::Response &res);
    void Switch(const httplib::Request &req, httplib::Response &res, Action action);
    void Events(const httplib::Request &req, httplib::Response &res);
    void Publish(const char *event, const nlohmann::json &data);

    HttpOptions options_;
    Core &core_;
    std::string host_name_; // this host's name, in lower case
    std::unique_ptr<Clients> clients_;
    std::unique_ptr<GuardedServer> server_;
    std::thread thread_;
    int port_ = 0;

    // The event backlog, shared by every stream.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> backlog_; // formatted events
    std::uint64_t next_seq_ = 0;      // sequence number of the next event
    bool stopping_ = false;
};

} // namespace purlaned

#endif
