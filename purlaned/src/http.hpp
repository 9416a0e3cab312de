// http.hpp - the HTTP front door: a JSON API, a stream of events
// (Server-Sent Events) and the web panel, all served by cpp-httplib.
//
//   GET  /api/modules                          every module with its relays
//   PUT  /api/modules/<module>/relays/<n>      {"state": "on"|"off"}
//   POST /api/modules/<module>/relays/<n>/pulse {"ms": 1..3600000}
//   GET  /api/events                           a snapshot, then every change
//   GET  /                                     the panel (and its files)
//
// With a token every /api request must bear it; without one the service
// listens on loopback only and answers only requests addressed to a
// loopback name (a page elsewhere cannot reach it by rebinding a name).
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
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace purlaned {

struct HttpOptions {
    std::string host = "127.0.0.1";
    int port = 8430; // 0: any free port
    std::string token; // empty: no token (loopback only)
};

class HttpFrontDoor final : public Listener {
public:
    // Request bodies beyond this are refused unread (413).
    static constexpr std::size_t kMaxBody = 1024;
    // Event streams open at once; one more is refused (503).
    static constexpr int kMaxStreams = 16;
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
    int Port() const { return port_; }

    void ModuleDescribed(const ModuleFacts &module) override;
    void Availability(const std::string &module, bool online) override;
    void RelayState(const std::string &module, unsigned relay, bool on) override;

private:
    void Routes();
    // Host, Origin and token; false with the refusal written to @p res.
    bool Admit(const httplib::Request &req, httplib::Response &res, bool changes_state);
    void ListModules(httplib::Response &res);
    void Switch(const httplib::Request &req, httplib::Response &res, bool pulse);
    void Events(httplib::Response &res);
    void Publish(const char *event, const nlohmann::json &data);

    HttpOptions options_;
    Core &core_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    // The event backlog, shared by every stream.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> backlog_; // formatted events
    std::uint64_t next_seq_ = 0;      // sequence number of the next event
    bool stopping_ = false;
    int streams_ = 0;
};

} // namespace purlaned

#endif
