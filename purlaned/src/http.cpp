// The HTTP front door's defences, before any request is read:
//
// Invariants.
// - At most kMaxConnections connections are served at once: the connection
//   pool has that many threads and the accept loop queues a connection only
//   for an idle one; any other is answered 503 and closed on the accept
//   thread without reading from it. At most kMaxPerClient of them come from
//   one address, at most kMaxStreamsPerClient of its event streams.
// - A request's line, headers and body arrive within kRequestWithin and in
//   at most kMaxHead + kMaxBody bytes, or the connection is answered and
//   closed: memory per connection is bounded before anyone is authorised.
// - Every wait on a client (read, write, keep-alive, stream) wakes at least
//   every kStopSlice to look at the stop flag: Stop() returns within about
//   that time whatever the clients do.
// - Counts per client are changed under Clients::mu_ only, and an entry is
//   dropped once it holds nothing: the table is bounded by the connections
//   and by kMaxFailureEntries.
#include "http.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>

#include "commands.hpp"
#include "fd.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "web_assets.hpp"

namespace purlaned {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A command must have started within this, else it is not done (409).
constexpr auto kStartWithin = std::chrono::seconds(3);
// A started command is bounded by its module's exchanges (1 s each).
constexpr auto kFinishWithin = std::chrono::seconds(5);
// A stream with nothing to say sends a comment this often, which also
// finds clients that left.
constexpr auto kStreamKeepAlive = std::chrono::seconds(10);
// A request's line and headers; its body is bounded by kMaxBody.
constexpr std::size_t kMaxHead = 8 * 1024;
constexpr std::size_t kMaxHeaders = 64;
// A request must have arrived this long after its first byte.
constexpr auto kRequestWithin = std::chrono::seconds(10);
// An idle keep-alive connection is closed after this.
constexpr auto kIdleWithin = std::chrono::seconds(5);
constexpr std::size_t kKeepAliveMax = 1000;
// A write that cannot proceed for this long ends the connection.
constexpr auto kWriteWithin = std::chrono::seconds(5);
// How often every wait on a client looks at the stop flag.
constexpr auto kStopSlice = std::chrono::milliseconds(100);
// Failed tokens: the first few are answered at once, later ones from the
// same address within kFailureWindow wait longer each time, up to
// kMaxFailureDelay.
constexpr int kFreeFailures = 3;
constexpr auto kFailureWindow = std::chrono::seconds(60);
constexpr auto kMaxFailureDelay = std::chrono::milliseconds(2000);
constexpr std::size_t kMaxFailureEntries = 1024;

// The connection being served on this thread (to tell a request that was
// too large from one that was malformed), and whether this job runs on the
// accept thread because every connection thread is taken.
thread_local bool tl_head_too_large = false;
thread_local bool tl_overflow = false;

// One line, answered without reading the request, then closed.
void Refuse(int fd, const char *why)
{
    const std::string body = json{{"error", why}}.dump();
    const std::string text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                             "Retry-After: 1\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_RDWR);
}

std::string PeerAddress(int fd)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    char host[NI_MAXHOST] = {};
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr *>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    std::string text = host;
    if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos)
        text.erase(0, 7); // an IPv4 client on an IPv6 socket
    return text;
}

// Wait until @p fd is ready for @p events, until @p until, or until
// @p stopping: true only when ready (or closed, which the next read or
// write reports).
bool WaitFor(int fd, short events, Clock::time_point until, const std::atomic<bool> &stopping)
{
    for (;;) {
        if (stopping.load())
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kStopSlice)).count()));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// A connection as cpp-httplib reads and writes it, with a deadline and a
// byte budget per request and the stop flag behind every wait.
class BoundedStream final : public httplib::Stream {
public:
    BoundedStream(int fd, const std::atomic<bool> &stopping) : fd_(fd), stopping_(stopping) {}

    // The next request may take until @p deadline and @p budget bytes.
    void NextRequest(Clock::time_point deadline, std::size_t budget)
    {
        deadline_ = deadline;
        left_ = budget;
        spent_ = false;
        tl_head_too_large = false;
    }
    // The first byte of another request, or false when the client left,
    // stayed idle for @p idle or the service stops.
    bool WaitForRequest(Clock::duration idle)
    {
        return pos_ < end_ || WaitFor(fd_, POLLIN, Clock::now() + idle, stopping_);
    }
    // The last request ran out of time or bytes: the connection ends.
    bool Spent() const { return spent_; }

    bool is_readable() const override { return pos_ < end_ || WaitFor(fd_, POLLIN, deadline_, stopping_); }
    bool is_writable() const override { return WaitFor(fd_, POLLOUT, Clock::now() + kWriteWithin, stopping_); }

    ssize_t read(char *ptr, size_t size) override
    {
        if (left_ == 0) {
            spent_ = true;
            tl_head_too_large = true;
            return -1;
        }
        if (pos_ == end_) {
            if (!WaitFor(fd_, POLLIN, deadline_, stopping_)) {
                spent_ = true;
                return -1;
            }
            ssize_t n;
            do
                n = recv(fd_, buffer_, sizeof buffer_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        std::size_t n = std::min({size, end_ - pos_, left_});
        std::memcpy(ptr, buffer_ + pos_, n);
        pos_ += n;
        left_ -= n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        std::size_t done = 0;
        while (done < size) {
            if (!WaitFor(fd_, POLLOUT, Clock::now() + kWriteWithin, stopping_))
                return -1;
            ssize_t n = send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (n < 0)
                return -1;
            done += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { Address(false, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { Address(true, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    void Address(bool local, std::string &ip, int &port) const
    {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        char host[NI_MAXHOST] = {}, serv[NI_MAXSERV] = {};
        int got = local ? getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len)
                        : getpeername(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        if (got != 0 || getnameinfo(reinterpret_cast<sockaddr *>(&addr), len, host, sizeof host, serv, sizeof serv,
                                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            return;
        ip = host;
        if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos)
            ip.erase(0, 7);
        port = std::atoi(serv);
    }

    int fd_;
    const std::atomic<bool> &stopping_;
    Clock::time_point deadline_{};
    std::size_t left_ = 0;
    bool spent_ = false;
    char buffer_[4096];
    std::size_t pos_ = 0, end_ = 0;
};

// A fixed set of threads, one per connection served. The accept loop hands
// a connection over only when a thread is free for it; otherwise the job
// runs on the accept loop's thread, where it is refused at once.
class ConnectionPool final : public httplib::TaskQueue {
public:
    explicit ConnectionPool(std::size_t threads)
    {
        for (std::size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] { Work(); });
    }
    ~ConnectionPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override
    {
        {
            std::lock_guard lk(mu_);
            if (!stop_ && busy_ < threads_.size()) {
                ++busy_;
                jobs_.push_back(std::move(fn));
                cv_.notify_one();
                return;
            }
        }
        tl_overflow = true;
        fn();
        tl_overflow = false;
    }

    void shutdown() override
    {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
            cv_.notify_all();
        }
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
    }

private:
    void Work()
    {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty())
                return; // stopping, and every connection handed over was served
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();
            lk.lock();
            --busy_;
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t busy_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};


void Error(httplib::Response &res, int status, const std::string &message)
{
    res.status = status;
    res.set_content(json{{"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json");
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The host part of a Host header ("name:port", "[v6]:port", "name").
std::string HostOf(const std::string &header)
{
    if (!header.empty() && header.front() == '[') {
        std::size_t close = header.find(']');
        return close == std::string::npos ? std::string() : header.substr(1, close - 1);
    }
    return header.substr(0, header.find(':'));
}

// Equal in a time that does not depend on where they differ.
bool SameSecret(const std::string &given, const std::string &secret)
{
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
    return diff == 0;
}

bool JsonBody(const httplib::Request &req)
{
    std::string type = Lower(req.get_header_value("Content-Type"));
    type = type.substr(0, type.find(';'));
    type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
    return type == "application/json";
}

// A relay's state as the HTTP API writes it: "on" or "off".
const char *ApiState(bool on) { return on ? "on" : "off"; }


std::string Dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

} // namespace

namespace {

// What the list and the "module" event both say of a module.
json FactsJson(const ModuleFacts &f)
{
    return {{"kind", prl_kind_name(f.kind)},
            {"relay_count", f.relays},
            {"serial", f.serial_text.empty() ? json(nullptr) : json(f.serial_text)},
            {"version", f.version ? json(f.version) : json(nullptr)}};
}

} // namespace

json ModuleJson(const ModuleView &v)
{
    json relays = json::array();
    for (unsigned i = 0; i < v.facts.relays; ++i)
        relays.push_back({{"relay", i + 1}, {"state", v.relays[i] ? json(ApiState(*v.relays[i])) : json(nullptr)}});
    json m = {{"name", v.facts.name}};
    m.update(FactsJson(v.facts));
    m.update({{"path", v.path}, {"availability", v.online ? "online" : "offline"}, {"relays", std::move(relays)}});
    return m;
}

// What each client address holds: its connections and event streams, and
// its recent failed tokens.
class Clients {
public:
    // A connection from @p client, or false when it has all it may have.
    bool Connect(const std::string &client)
    {
        std::lock_guard lk(mu_);
        Entry &e = table_[client];
        if (e.connections >= HttpFrontDoor::kMaxPerClient) {
            Drop(client, e);
            return false;
        }
        ++e.connections;
        return true;
    }
    void Disconnect(const std::string &client) { Change(client, &Entry::connections); }

    bool OpenStream(const std::string &client)
    {
        std::lock_guard lk(mu_);
        if (streams_ >= HttpFrontDoor::kMaxStreams)
            return false;
        Entry &e = table_[client];
        if (e.streams >= HttpFrontDoor::kMaxStreamsPerClient) {
            Drop(client, e);
            return false;
        }
        ++e.streams;
        ++streams_;
        return true;
    }
    void CloseStream(const std::string &client)
    {
        std::lock_guard lk(mu_);
        --streams_;
        ChangeLocked(client, &Entry::streams);
    }

    // One more failed token from @p client: how many it had within
    // kFailureWindow, this one included.
    int Failed(const std::string &client)
    {
        std::lock_guard lk(mu_);
        if (table_.size() >= kMaxFailureEntries && !table_.count(client))
            Prune();
        Entry &e = table_[client];
        const auto now = Clock::now();
        if (now - e.last_failure > kFailureWindow)
            e.failures = 0;
        e.last_failure = now;
        return ++e.failures;
    }

private:
    struct Entry {
        int connections = 0;
        int streams = 0;
        int failures = 0;
        Clock::time_point last_failure{};
    };

    void Change(const std::string &client, int Entry::*count)
    {
        std::lock_guard lk(mu_);
        ChangeLocked(client, count);
    }
    void ChangeLocked(const std::string &client, int Entry::*count)
    {
        auto it = table_.find(client);
        if (it == table_.end())
            return;
        --(it->second.*count);
        Drop(client, it->second);
    }
    // An entry that holds nothing is forgotten.
    void Drop(const std::string &client, const Entry &e)
    {
        if (e.connections == 0 && e.streams == 0 && (e.failures == 0 || Clock::now() - e.last_failure > kFailureWindow))
            table_.erase(client);
    }
    // Room for another address: failures past their window go first, then
    // the oldest failures of addresses with nothing open.
    void Prune()
    {
        std::erase_if(table_, [](const auto &kv) {
            const Entry &e = kv.second;
            return e.connections == 0 && e.streams == 0 && Clock::now() - e.last_failure > kFailureWindow;
        });
        while (table_.size() >= kMaxFailureEntries) {
            auto oldest = table_.end();
            for (auto it = table_.begin(); it != table_.end(); ++it)
                if (it->second.connections == 0 && it->second.streams == 0 &&
                    (oldest == table_.end() || it->second.last_failure < oldest->second.last_failure))
                    oldest = it;
            if (oldest == table_.end())
                return;
            table_.erase(oldest);
        }
    }

    std::mutex mu_;
    std::map<std::string, Entry> table_;
    int streams_ = 0;
};

// cpp-httplib's server with each connection served through a
// BoundedStream, admitted per client, and a stop flag that every wait sees.
class GuardedServer final : public httplib::Server {
public:
    explicit GuardedServer(Clients &clients) : clients_(clients) {}
    std::atomic<bool> stopping{false};

    // The library listens with a backlog of 5: a burst of connections
    // beyond it waits a second for the client's next SYN. Room for every
    // connection that may be served (listen() again only changes it).
    void WidenBacklog() { ::listen(svr_sock_, HttpFrontDoor::kMaxConnections); }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        UniqueFd fd(sock);
        if (tl_overflow || stopping) {
            RefusalLogged("every connection is taken");
            Refuse(fd.Get(), "too many connections: try again later");
            return false;
        }
        const std::string client = PeerAddress(fd.Get());
        if (!clients_.Connect(client)) {
            RefusalLogged("too many connections from " + client);
            Refuse(fd.Get(), "too many connections from this address: try again later");
            return false;
        }
        BoundedStream stream(fd.Get(), stopping);
        bool ok = true;
        for (std::size_t left = kKeepAliveMax; left > 0; --left) {
            if (!stream.WaitForRequest(kIdleWithin))
                break;
            stream.NextRequest(Clock::now() + kRequestWithin, kMaxHead + HttpFrontDoor::kMaxBody);
            bool closed = false;
            ok = process_request(stream, left == 1, closed, [](httplib::Request &) {});
            if (!ok || closed || stream.Spent())
                break;
        }
        shutdown(fd.Get(), SHUT_RDWR);
        clients_.Disconnect(client);
        return ok;
    }

    // At most one line every few seconds, however many are refused.
    void RefusalLogged(const std::string &why)
    {
        const auto now = Clock::now().time_since_epoch();
        auto last = last_refusal_log_.load();
        if (now - Clock::duration(last) < std::chrono::seconds(5) && last != 0)
            return;
        if (last_refusal_log_.compare_exchange_strong(last, now.count()))
            log::Warning() << "HTTP connection refused: " << why;
    }

    Clients &clients_;
    std::atomic<Clock::rep> last_refusal_log_{0};
};

HttpFrontDoor::HttpFrontDoor(HttpOptions options, Core &core)
    : options_(std::move(options)), core_(core), clients_(std::make_unique<Clients>()),
      server_(std::make_unique<GuardedServer>(*clients_))
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0)
        host_name_ = Lower(name);
}

HttpFrontDoor::~HttpFrontDoor() { Stop(); }

bool HttpFrontDoor::Start(std::string &error)
{
    if (options_.token.empty()) {
        error = "the HTTP API needs a token";
        return false;
    }
    httplib::Server &s = *server_;
    // The server owns the queue it is handed (and deletes it).
    s.new_task_queue = [] { return std::make_unique<ConnectionPool>(kMaxConnections).release(); };
    s.set_payload_max_length(kMaxBody);
    s.set_tcp_nodelay(true); // headers and body go in separate writes
    // What the answers' Keep-Alive header says; the connection loop keeps it.
    s.set_keep_alive_max_count(kKeepAliveMax);
    s.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kIdleWithin).count());
    // The library's own default also sets SO_REUSEPORT, with which a second
    // service on the same address would start and take every other
    // connection: the address is this service's alone.
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    Routes();
    int port = options_.port == 0 ? s.bind_to_any_port(options_.host) : options_.port;
    if (port <= 0 || (options_.port != 0 && !s.bind_to_port(options_.host, options_.port))) {
        const int why = errno;
        error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) + " for HTTP: " +
                (why == EADDRINUSE ? "the address is in use (is another purlaned running?)" : std::strerror(why));
        return false;
    }
    port_ = port;
    server_->WidenBacklog();
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    bool bracket = options_.host.find(':') != std::string::npos;
    log::Info() << "HTTP API and panel on http://" << (bracket ? "[" : "") << options_.host << (bracket ? "]" : "")
                << ":" << port_ << "/ (token required)";
    return true;
}

void HttpFrontDoor::Stop()
{
    if (!thread_.joinable())
        return;
    server_->stopping = true;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        cv_.notify_all();
    }
    server_->stop();
    thread_.join();
}

void HttpFrontDoor::Routes()
{
    httplib::Server &s = *server_;
    s.Get("/api/modules", [this](const httplib::Request &req, httplib::Response &res) {
        if (Admit(req, res, false))
            ListModules(res);
    });
    s.Put(R"(/api/modules/([^/]+)/relays/([^/]+))", [this](const httplib::Request &req, httplib::Response &res) {
        if (Admit(req, res, true))
            Switch(req, res, Action::Set);
    });
    s.Post(R"(/api/modules/([^/]+)/relays/([^/]+)/pulse)",
           [this](const httplib::Request &req, httplib::Response &res) {
               if (Admit(req, res, true))
                   Switch(req, res, Action::Pulse);
           });
    s.Post(R"(/api/modules/([^/]+)/relays/([^/]+)/toggle)",
           [this](const httplib::Request &req, httplib::Response &res) {
               if (Admit(req, res, true))
                   Switch(req, res, Action::Toggle);
           });
    s.Get("/api/events", [this](const httplib::Request &req, httplib::Response &res) {
        if (Admit(req, res, false))
            Events(req, res);
    });
    std::size_t count = 0;
    const WebAsset *assets = WebAssets(count);
    for (std::size_t i = 0; i < count; ++i) {
        const WebAsset &a = assets[i];
        // Browsers ask for /favicon.ico whatever the page names.
        const std::string path = a.path == "/favicon.svg" ? "/favicon(?:\\.svg|\\.ico)" : std::string(a.path);
        s.Get(path, [this, &a](const httplib::Request &req, httplib::Response &res) {
            // The page holds no secret, but it is only served to names it
            // may be served to, as the API is.
            if (!Admit(req, res, false))
                return;
            res.set_content(a.body.data(), a.body.size(), std::string(a.content_type).c_str());
            res.set_header("Cache-Control", "no-cache");
        });
    }
    // Four of the headers are the library's own (the two ends' addresses).
    s.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        if (req.headers.size() <= kMaxHeaders + 4)
            return httplib::Server::HandlerResponse::Unhandled;
        Error(res, 431, "more than " + std::to_string(kMaxHeaders) + " header fields");
        return httplib::Server::HandlerResponse::Handled;
    });
    s.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
        // Nothing from elsewhere, no framing (clickjacking a switch).
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'none'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Referrer-Policy", "no-referrer");
    });
    // Errors the library answers itself (no route, a body too large, a
    // request it cannot read) in the API's form; the handlers' own stay.
    s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 400 && tl_head_too_large)
            res.status = 431;
        Error(res, res.status,
              res.status == 404   ? "no such resource"
              : res.status == 413 ? "request body larger than " + std::to_string(kMaxBody) + " bytes"
              : res.status == 431 ? "request header larger than " + std::to_string(kMaxHead) + " bytes"
                                  : std::string("request refused"));
        return httplib::Server::HandlerResponse::Handled;
    }));
    s.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            log::Error() << "HTTP request failed: " << log::Quote(e.what(), 200);
        } catch (...) {
            log::Error() << "HTTP request failed";
        }
        Error(res, 500, "internal error");
    });
}

bool HttpFrontDoor::AllowedHost(const std::string &host) const
{
    // A page elsewhere could point a name of its own at this host and be
    // "same-origin" with us; an address cannot be pointed anywhere.
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1)
        return true;
    const std::string name = Lower(host);
    return name == "localhost" || (!host_name_.empty() && (name == host_name_ || name == host_name_ + ".local"));
}

bool HttpFrontDoor::Admit(const httplib::Request &req, httplib::Response &res, bool changes_state)
{
    const std::string host = req.get_header_value("Host");
    if (!AllowedHost(HostOf(host))) {
        Error(res, 403, "requests must be addressed to this host's address or name");
        return false;
    }
    const bool api = req.path.rfind("/api/", 0) == 0;
    if (req.has_header("Origin")) {
        const std::string origin = req.get_header_value("Origin");
        if (origin != "http://" + host && origin != "https://" + host) {
            if (changes_state)
                log::Warning() << "HTTP " << req.method << " " << log::Quote(req.path) << " from "
                               << req.remote_addr << " refused: cross-site origin " << log::Quote(origin);
            Error(res, 403, "cross-site request refused");
            return false;
        }
    }
    // What a browser says of who asks: only the panel itself (or an address
    // typed in) may use the API; an <img> or a link elsewhere may not.
    if (api && req.has_header("Sec-Fetch-Site")) {
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        if (site != "same-origin" && site != "none") {
            Error(res, 403, "cross-site request refused");
            return false;
        }
    }
    if (api) {
        const std::string auth = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        if (auth.size() <= prefix.size() || auth.compare(0, prefix.size(), prefix) != 0 ||
            !SameSecret(auth.substr(prefix.size()), options_.token)) {
            TokenFailed(req);
            res.set_header("WWW-Authenticate", "Bearer");
            Error(res, 401, "a valid token is needed (Authorization: Bearer <token>)");
            return false;
        }
    }
    if (changes_state && !JsonBody(req)) {
        Error(res, 415, "the body must be JSON (Content-Type: application/json)");
        return false;
    }
    return true;
}

void HttpFrontDoor::TokenFailed(const httplib::Request &req)
{
    const int failures = clients_->Failed(req.remote_addr);
    // The token given is never logged; the count tells a typo from a search.
    if (failures <= kFreeFailures + 1 || failures % 100 == 0)
        log::Warning() << "HTTP " << req.method << " " << log::Quote(req.path) << " from " << req.remote_addr
                       << " refused: " << (req.has_header("Authorization") ? "wrong token" : "no token") << " ("
                       << failures << (failures == 1 ? " failure" : " failures") << " from there in the last minute)";
    if (failures <= kFreeFailures)
        return;
    // Later failures wait, longer each time: guessing goes slowly.
    const int doublings = std::min(failures - kFreeFailures - 1, 10);
    const auto delay = std::min<Clock::duration>(std::chrono::milliseconds(100) * (1 << doublings), kMaxFailureDelay);
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, delay, [this] { return stopping_; });
}

void HttpFrontDoor::ListModules(httplib::Response &res)
{
    json list = json::array();
    core_.VisitModules([&](const ModuleView &v) { list.push_back(ModuleJson(v)); });
    res.set_content(Dump(list), "application/json");
}

void HttpFrontDoor::Switch(const httplib::Request &req, httplib::Response &res, Action action)
{
    const std::string module = req.matches[1];
    const std::string relay_text = req.matches[2];
    const unsigned relays = core_.Relays(module);
    if (relays == 0)
        return Error(res, 404, "no module " + module + " here");
    std::optional<unsigned> relay = ParseRelayNumber(relay_text);
    if (!relay || *relay > relays)
        return Error(res, 404, "no relay " + relay_text + " (" + RelayRange(relays) + ")");

    // Strictly one object with exactly the one expected member (a toggle:
    // an empty object, or no body at all).
    RelayCommand command;
    json body = action == Action::Toggle && req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return Error(res, 400, "the body must be a JSON object");
    if (action == Action::Toggle) {
        if (!body.empty())
            return Error(res, 400, "expected {} (a toggle takes no value)");
        command = {RelayCommand::Kind::Toggle, 0};
    } else {
        const bool pulse = action == Action::Pulse;
        const char *key = pulse ? "ms" : "state";
        if (body.size() != 1 || !body.contains(key))
            return Error(res, 400, pulse ? R"(expected {"ms": milliseconds})" : R"(expected {"state": "on"|"off"})");
        const json &value = body[key];
        if (pulse) {
            if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
                value.get<std::int64_t>() > static_cast<std::int64_t>(kMaxPulseMs))
                return Error(res, 400, "ms must be a whole number from 1 to " + std::to_string(kMaxPulseMs));
            command = {RelayCommand::Kind::Pulse, static_cast<std::uint32_t>(value.get<std::int64_t>())};
        } else if (value == "on") {
            command = {RelayCommand::Kind::On, 0};
        } else if (value == "off") {
            command = {RelayCommand::Kind::Off, 0};
        } else {
            return Error(res, 400, R"(state must be "on" or "off")");
        }
    }

    auto refused = [&](int status, const std::string &why) {
        log::Warning() << "HTTP " << req.method << " " << log::Quote(req.path) << " from " << req.remote_addr
                       << " not done: " << why;
        Error(res, status, why);
    };
    auto ticket = std::make_shared<CommandTicket>();
    switch (core_.Command(module, *relay, command, "HTTP from " + req.remote_addr, ticket)) {
    case Core::Submit::Queued:
        break;
    case Core::Submit::UnknownModule:
        return Error(res, 404, "no module " + module + " here");
    case Core::Submit::UnknownRelay:
        return Error(res, 404, "no relay " + relay_text + " (" + RelayRange(relays) + ")");
    case Core::Submit::Unplugged:
        return refused(409, "module " + module + " is unplugged");
    case Core::Submit::QueueFull:
        return refused(409, "module " + module + " is busy: too many commands waiting");
    }
    std::optional<Outcome> outcome = ticket->Wait(Clock::now() + kStartWithin, kFinishWithin);
    if (!outcome)
        return refused(409, "module " + module + " is busy: the command did not start in time, and will not");
    switch (outcome->status) {
    case Outcome::Status::Done: {
        json answer = {{"module", module}, {"relay", *relay}, {"state", ApiState(outcome->on)}};
        if (action == Action::Pulse)
            answer["ms"] = command.pulse_ms;
        res.set_content(Dump(answer), "application/json");
        return;
    }
    case Outcome::Status::Unplugged:
        return refused(409, "module " + module + " is unplugged");
    case Outcome::Status::Busy:
        return refused(409, "module " + module + " is busy: another program holds it");
    case Outcome::Status::Failed:
        return refused(502, "module " + module + " failed: " + outcome->error);
    }
}

void HttpFrontDoor::Events(const httplib::Request &req, httplib::Response &res)
{
    const std::string client = req.remote_addr;
    if (!clients_->OpenStream(client))
        return Error(res, 503, "too many event streams open: close another page of this panel");
    // Where this stream starts in the backlog is taken before the
    // snapshot: a change in between comes twice, never not at all.
    std::uint64_t next;
    {
        std::lock_guard lk(mu_);
        next = next_seq_;
    }
    json list = json::array();
    core_.VisitModules([&](const ModuleView &v) { list.push_back(ModuleJson(v)); });
    auto first = std::make_shared<std::string>("retry: 1000\nevent: modules\ndata: " + Dump(list) + "\n\n");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, next, first](std::size_t, httplib::DataSink &sink) mutable {
            if (!first->empty()) {
                bool ok = sink.write(first->data(), first->size());
                first->clear();
                return ok;
            }
            std::vector<std::string> out;
            {
                std::unique_lock lk(mu_);
                cv_.wait_for(lk, kStreamKeepAlive, [&] { return stopping_ || next < next_seq_; });
                if (stopping_)
                    return false;
                std::uint64_t oldest = next_seq_ - backlog_.size();
                if (next < oldest)
                    return false; // too far behind: the client starts again
                for (; next < next_seq_; ++next)
                    out.push_back(backlog_[next - oldest]);
            }
            if (out.empty())
                out.emplace_back(": keep-alive\n\n");
            for (const std::string &e : out)
                if (!sink.write(e.data(), e.size()))
                    return false;
            return true;
        },
        [this, client](bool) { clients_->CloseStream(client); });
}

void HttpFrontDoor::Publish(const char *event, const json &data)
{
    std::string text = std::string("event: ") + event + "\ndata: " + Dump(data) + "\n\n";
    std::lock_guard lk(mu_);
    backlog_.push_back(std::move(text));
    if (backlog_.size() > kEventBacklog)
        backlog_.pop_front();
    ++next_seq_;
    cv_.notify_all();
}

void HttpFrontDoor::ModuleDescribed(const ModuleFacts &module)
{
    // The path and state come with the next events; the page reloads the
    // list when it sees a module it does not know.
    json described = {{"module", module.name}};
    described.update(FactsJson(module));
    Publish("module", described);
}

void HttpFrontDoor::Availability(const std::string &module, bool online)
{
    Publish("availability", {{"module", module}, {"availability", online ? "online" : "offline"}});
}

void HttpFrontDoor::RelayState(const std::string &module, unsigned relay, bool on)
{
    Publish("relay", {{"module", module}, {"relay", relay}, {"state", ApiState(on)}});
}

void HttpFrontDoor::ModuleForgotten(const std::string &module)
{
    // Its name no longer answers: the page takes its card away.
    Publish("forgotten", {{"module", module}});
}

} // namespace purlaned
