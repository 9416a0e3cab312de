#include "http.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "commands.hpp"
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
// Each connection holds a thread while it is open (keep-alive, streams):
// room for every stream and as many clients again.
constexpr std::size_t kPoolThreads = 2 * HttpFrontDoor::kMaxStreams + 8;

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

const char *OnOff(bool on) { return on ? "on" : "off"; }

json ModuleJson(const ModuleView &v)
{
    json relays = json::array();
    for (unsigned i = 0; i < kRelays; ++i)
        relays.push_back({{"relay", i + 1}, {"state", v.relays[i] ? json(OnOff(*v.relays[i])) : json(nullptr)}});
    return {{"name", v.facts.name},
            {"serial", v.facts.serial_text.empty() ? json(nullptr) : json(v.facts.serial_text)},
            {"version", v.facts.version},
            {"path", v.path},
            {"availability", v.online ? "online" : "offline"},
            {"relays", std::move(relays)}};
}

std::string Dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

} // namespace

HttpFrontDoor::HttpFrontDoor(HttpOptions options, Core &core)
    : options_(std::move(options)), core_(core), server_(std::make_unique<httplib::Server>())
{
}

HttpFrontDoor::~HttpFrontDoor() { Stop(); }

bool HttpFrontDoor::Start(std::string &error)
{
    httplib::Server &s = *server_;
    // The server owns the queue it is handed (and deletes it).
    s.new_task_queue = [] { return std::make_unique<httplib::ThreadPool>(kPoolThreads).release(); };
    s.set_payload_max_length(kMaxBody);
    s.set_tcp_nodelay(true); // headers and body go in separate writes
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);
    s.set_keep_alive_timeout(5);
    s.set_keep_alive_max_count(1000);
    Routes();
    int port = options_.port == 0 ? s.bind_to_any_port(options_.host) : options_.port;
    if (port <= 0 || (options_.port != 0 && !s.bind_to_port(options_.host, options_.port))) {
        error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) + " for HTTP: " +
                std::strerror(errno);
        return false;
    }
    port_ = port;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    bool bracket = options_.host.find(':') != std::string::npos;
    log::Info() << "HTTP API and panel on http://" << (bracket ? "[" : "") << options_.host << (bracket ? "]" : "")
                << ":" << port_ << "/" << (options_.token.empty() ? "" : " (token required)");
    return true;
}

void HttpFrontDoor::Stop()
{
    if (!thread_.joinable())
        return;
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
            Switch(req, res, false);
    });
    s.Post(R"(/api/modules/([^/]+)/relays/([^/]+)/pulse)",
           [this](const httplib::Request &req, httplib::Response &res) {
               if (Admit(req, res, true))
                   Switch(req, res, true);
           });
    s.Get("/api/events", [this](const httplib::Request &req, httplib::Response &res) {
        if (Admit(req, res, false))
            Events(res);
    });
    std::size_t count = 0;
    const WebAsset *assets = WebAssets(count);
    for (std::size_t i = 0; i < count; ++i) {
        const WebAsset &a = assets[i];
        s.Get(std::string(a.path), [this, &a](const httplib::Request &req, httplib::Response &res) {
            // The page holds no secret, but it is only served to names it
            // may be served to, as the API is.
            if (!Admit(req, res, false))
                return;
            res.set_content(a.body.data(), a.body.size(), std::string(a.content_type).c_str());
            res.set_header("Cache-Control", "no-cache");
        });
    }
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
        Error(res, res.status,
              res.status == 404   ? "no such resource"
              : res.status == 413 ? "request body larger than " + std::to_string(kMaxBody) + " bytes"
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

bool HttpFrontDoor::Admit(const httplib::Request &req, httplib::Response &res, bool changes_state)
{
    const std::string host = req.get_header_value("Host");
    if (options_.token.empty() && !LoopbackHost(HostOf(host))) {
        // Without a token only this host may ask, and it asks by a loopback
        // name: a page elsewhere could otherwise point a name of its own
        // at 127.0.0.1 and be "same-origin" with us.
        Error(res, 403, "requests must be addressed to a loopback name");
        return false;
    }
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
    if (req.path.rfind("/api/", 0) == 0 && !options_.token.empty()) {
        const std::string auth = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        if (auth.size() <= prefix.size() || auth.compare(0, prefix.size(), prefix) != 0 ||
            !SameSecret(auth.substr(prefix.size()), options_.token)) {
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

void HttpFrontDoor::ListModules(httplib::Response &res)
{
    json list = json::array();
    core_.VisitModules([&](const ModuleView &v) { list.push_back(ModuleJson(v)); });
    res.set_content(Dump(list), "application/json");
}

void HttpFrontDoor::Switch(const httplib::Request &req, httplib::Response &res, bool pulse)
{
    const std::string module = req.matches[1];
    const std::string relay_text = req.matches[2];
    std::optional<unsigned> relay = ParseRelayNumber(relay_text);
    if (!relay)
        return Error(res, 404, "no relay " + relay_text + " (relays are 1 and 2)");

    // Strictly one object with exactly the one expected member.
    json body = json::parse(req.body, nullptr, false);
    RelayCommand command;
    const char *key = pulse ? "ms" : "state";
    if (body.is_discarded() || !body.is_object())
        return Error(res, 400, "the body must be a JSON object");
    if (body.size() != 1 || !body.contains(key))
        return Error(res, 400, pulse ? R"(expected {"ms": milliseconds})" : R"(expected {"state": "on"|"off"})");
    const json &value = body[key];
    if (pulse) {
        if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
            value.get<std::int64_t>() > static_cast<std::int64_t>(kMaxPulseMs))
            return Error(res, 400, "ms must be a whole number from 1 to " + std::to_string(kMaxPulseMs));
        command = {RelayCommand::Kind::Pulse, static_cast<std::uint32_t>(value.get<std::int64_t>())};
    } else {
        if (value == "on")
            command = {RelayCommand::Kind::On, 0};
        else if (value == "off")
            command = {RelayCommand::Kind::Off, 0};
        else
            return Error(res, 400, R"(state must be "on" or "off")");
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
        return Error(res, 404, "no relay " + relay_text);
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
        json answer = {{"module", module}, {"relay", *relay}, {"state", OnOff(outcome->on)}};
        if (pulse)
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

void HttpFrontDoor::Events(httplib::Response &res)
{
    {
        std::lock_guard lk(mu_);
        if (streams_ >= kMaxStreams)
            return Error(res, 503, "too many event streams open");
        ++streams_;
    }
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
        [this](bool) {
            std::lock_guard lk(mu_);
            --streams_;
        });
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
    Publish("module", {{"module", module.name},
                       {"serial", module.serial_text.empty() ? json(nullptr) : json(module.serial_text)},
                       {"version", module.version}});
}

void HttpFrontDoor::Availability(const std::string &module, bool online)
{
    Publish("availability", {{"module", module}, {"availability", online ? "online" : "offline"}});
}

void HttpFrontDoor::RelayState(const std::string &module, unsigned relay, bool on)
{
    Publish("relay", {{"module", module}, {"relay", relay}, {"state", OnOff(on)}});
}

} // namespace purlaned
