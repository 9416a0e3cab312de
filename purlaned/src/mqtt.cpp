#include "mqtt.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <cstring>
#include <filesystem>

#include "commands.hpp"
#include "homeassistant.hpp"
#include "log.hpp"

namespace purlaned {

namespace {

constexpr int kQos = 1;
constexpr int kKeepAliveSeconds = 30;
constexpr int kLoopTimeoutMs = 200;
constexpr auto kStopFlushBound = std::chrono::seconds(3);

MqttFrontDoor *Self(void *userdata) { return static_cast<MqttFrontDoor *>(userdata); }

// Why a libmosquitto call failed, as one clause.
std::string Reason(int rc)
{
    std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (!why.empty() && why.back() == '.')
        why.pop_back();
    return why;
}

// The broker answers every state we publish (QoS 1) with a PUBACK. A broker
// that leaves Nagle's algorithm on, as mosquitto does unless told otherwise,
// then holds its next small packet to us, the next command, until that
// PUBACK is acknowledged, and our kernel delays the acknowledgement by up to
// 40 ms while we have nothing to send: a command right after a state took
// 40 ms more. Quick acknowledgements, asked for again after every
// publication and every turn of the loop (the kernel drops back to delaying
// them by itself), let the command through at once.
void AckPromptly(mosquitto *m)
{
#ifdef TCP_QUICKACK
    const int fd = mosquitto_socket(m);
    const int on = 1;
    if (fd >= 0)
        (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)m;
#endif
}

} // namespace

MqttFrontDoor::Library::Library() { mosquitto_lib_init(); }
MqttFrontDoor::Library::~Library() { mosquitto_lib_cleanup(); }

void MqttFrontDoor::ClientDelete::operator()(mosquitto *m) const { mosquitto_destroy(m); }

MqttFrontDoor::MqttFrontDoor(const Settings &settings, std::string password, Core &core)
    : settings_(settings), password_(std::move(password)), core_(core),
      endpoint_(settings.mqtt_host + ":" + std::to_string(settings.mqtt_port))
{
    std::random_device random;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    nonce_ = text;
}

MqttFrontDoor::~MqttFrontDoor() { Stop(); }

bool MqttFrontDoor::Start(std::string &error)
{
    const Topics &t = settings_.topics;
    client_.reset(mosquitto_new(ClientId().c_str(), true, this));
    if (!client_) {
        error = "cannot create the MQTT client";
        return false;
    }
    mosquitto *m = client_.get();
    // Commands come in on this object's thread; events are published from
    // the workers' threads.
    mosquitto_threaded_set(m, true);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    std::string offline = "offline";
    int rc = mosquitto_will_set(m, t.Bridge().c_str(), static_cast<int>(offline.size()),
                                offline.data(), kQos, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("MQTT client setup failed: ") + mosquitto_strerror(rc);
        return false;
    }
    if (!Configure(m, error))
        return false;
    if (std::string warning = ClearPasswordWarning(settings_, !password_.empty()); !warning.empty())
        log::Warning() << warning;
    mosquitto_connect_callback_set(m, [](mosquitto *, void *self, int rc) { Self(self)->OnConnect(rc); });
    mosquitto_disconnect_callback_set(m, [](mosquitto *, void *self, int rc) { Self(self)->OnDisconnect(rc); });
    mosquitto_message_callback_set(m, [](mosquitto *, void *self, const mosquitto_message *msg) {
        Self(self)->OnMessage(*msg);
    });
    mosquitto_publish_callback_set(m, [](mosquitto *, void *self, int mid) { Self(self)->OnPublish(mid); });
    // The library's own errors say what a bare result code does not (which
    // TLS check failed, ...). Only errors: its other levels trace packets.
    mosquitto_log_callback_set(m, [](mosquitto *, void *, int level, const char *text) {
        if (level == MOSQ_LOG_ERR && text)
            log::Warning() << "MQTT library: " << log::Quote(text, 200);
    });
    thread_ = std::thread([this] { Run(); });
    return true;
}

bool MqttFrontDoor::Configure(mosquitto *m, std::string &error)
{
    // MQTT 5: its subscription options show whether a command was published
    // retained (also one published while connected), and keep the instance
    // probe's own messages from coming back to it.
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    int rc = MOSQ_ERR_SUCCESS;
    if (!settings_.mqtt_username.empty())
        rc = mosquitto_username_pw_set(m, settings_.mqtt_username.c_str(),
                                       password_.empty() ? nullptr : password_.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("MQTT client setup failed: ") + mosquitto_strerror(rc);
        return false;
    }
    if (!settings_.mqtt_ca.empty()) {
        std::error_code ec;
        bool dir = std::filesystem::is_directory(settings_.mqtt_ca, ec);
        rc = mosquitto_tls_set(m, dir ? nullptr : settings_.mqtt_ca.c_str(),
                               dir ? settings_.mqtt_ca.c_str() : nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "cannot use the CA certificates in " + settings_.mqtt_ca + ": " + mosquitto_strerror(rc);
            return false;
        }
    }
    return true;
}

std::optional<std::string> MqttFrontDoor::ProbeInstance()
{
    // A client of its own, under a client id no service uses: it asks on
    // <base>/bridge/<instance>/ping, and a service connected under this
    // instance name answers on .../pong with its nonce.
    struct Probe {
        std::string nonce;
        std::string pong_topic;
        bool connected = false;
        bool subscribed = false;
        std::optional<std::string> answer;
    } probe{nonce_, settings_.topics.BridgeLevel("pong"), false, false, std::nullopt};
    std::unique_ptr<mosquitto, ClientDelete> c(
        mosquitto_new((ClientId() + "-probe-" + nonce_).c_str(), true, &probe));
    std::string error;
    if (!c || !Configure(c.get(), error))
        return std::nullopt;
    mosquitto_connect_callback_set(c.get(), [](mosquitto *, void *p, int rc) {
        static_cast<Probe *>(p)->connected = rc == 0;
    });
    mosquitto_subscribe_callback_set(c.get(), [](mosquitto *, void *p, int, int, const int *) {
        static_cast<Probe *>(p)->subscribed = true;
    });
    mosquitto_message_callback_set(c.get(), [](mosquitto *, void *p, const mosquitto_message *msg) {
        auto *probe = static_cast<Probe *>(p);
        std::string_view payload(static_cast<const char *>(msg->payload),
                                 msg->payload ? static_cast<std::size_t>(msg->payloadlen) : 0);
        if (msg->topic && msg->topic == probe->pong_topic && payload != probe->nonce && !msg->retain)
            probe->answer = std::string(payload.substr(0, 32));
    });
    if (mosquitto_connect_async(c.get(), settings_.mqtt_host.c_str(), settings_.mqtt_port, kKeepAliveSeconds) !=
        MOSQ_ERR_SUCCESS)
        return std::nullopt; // the broker is not there yet: nothing to ask
    const auto give_up = std::chrono::steady_clock::now() + kProbeBound;
    bool asked = false;
    std::optional<std::chrono::steady_clock::time_point> answer_by;
    while (std::chrono::steady_clock::now() < (answer_by ? *answer_by : give_up) && !probe.answer) {
        if (mosquitto_loop(c.get(), 50, 1) != MOSQ_ERR_SUCCESS)
            break;
        {
            std::lock_guard lk(mu_);
            if (stopping_)
                break;
        }
        if (probe.connected && !asked) {
            mosquitto_subscribe_v5(c.get(), nullptr, probe.pong_topic.c_str(), kQos, MQTT_SUB_OPT_NO_LOCAL, nullptr);
            asked = true;
        }
        if (probe.subscribed && !answer_by) {
            std::string ping = settings_.topics.BridgeLevel("ping");
            mosquitto_publish(c.get(), nullptr, ping.c_str(), static_cast<int>(nonce_.size()), nonce_.data(), kQos,
                              false);
            answer_by = std::chrono::steady_clock::now() + kProbeAnswerWithin;
        }
    }
    mosquitto_disconnect(c.get());
    return probe.answer;
}

std::string MqttFrontDoor::ClientId() const { return "purlaned-" + settings_.topics.instance; }

bool MqttFrontDoor::WaitRetry(std::chrono::milliseconds delay)
{
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, delay, [&] { return stopping_; });
}

void MqttFrontDoor::Run()
{
    mosquitto *m = client_.get();
    auto delay = kFirstRetry;
    bool first = true;
    bool socket_open = false;
    log::Info() << "connecting to the broker at " << endpoint_ << (settings_.mqtt_ca.empty() ? "" : " (TLS)");
    // Connecting under a client id that a running service holds would take
    // its connection, and it would take it back a moment later.
    if (std::optional<std::string> other = ProbeInstance()) {
        log::Error() << "another purlaned is connected to the broker at " << endpoint_ << " with the instance name "
                     << settings_.topics.instance << " (it answered as " << log::Quote(*other, 32)
                     << "): give each service its own --instance. Not connecting";
        if (on_give_up_)
            on_give_up_();
        return;
    }
    for (;;) {
        {
            // Stopping: go once the broker has the DISCONNECT (or never
            // had us), and in any case by the deadline.
            std::lock_guard lk(mu_);
            if (stopping_ && (!connected_ || !socket_open || std::chrono::steady_clock::now() > stop_deadline_))
                break;
        }
        if (!socket_open) {
            int rc = first ? mosquitto_connect_async(m, settings_.mqtt_host.c_str(), settings_.mqtt_port,
                                                     kKeepAliveSeconds)
                           : mosquitto_reconnect_async(m);
            first = false;
            if (rc != MOSQ_ERR_SUCCESS) {
                std::string why = Reason(rc);
                log::Warning() << "cannot reach the broker at " << endpoint_ << ": " << why << "; retrying in "
                               << delay.count() / 1000.0 << " s";
                if (!WaitRetry(delay))
                    break;
                delay = std::min(delay * 2, kMaxRetry);
                continue;
            }
            socket_open = true;
        }
        int rc = mosquitto_loop(m, kLoopTimeoutMs, 1);
        AckPromptly(m);
        if (rc == MOSQ_ERR_SUCCESS) {
            std::lock_guard lk(mu_);
            if (connected_)
                delay = kFirstRetry;
            continue;
        }
        bool was_connected;
        {
            std::lock_guard lk(mu_);
            connected_ = false;
            was_connected = std::exchange(session_up_, false);
            if (stopping_)
                break;
        }
        socket_open = false;
        std::string why = Reason(rc);
        if (was_connected)
            log::Warning() << "lost the broker at " << endpoint_ << ": " << why << "; reconnecting in "
                           << delay.count() / 1000.0 << " s";
        else
            log::Warning() << "no connection to the broker at " << endpoint_ << ": " << why
                           << "; retrying in " << delay.count() / 1000.0 << " s";
        if (!WaitRetry(delay))
            break;
        delay = std::min(delay * 2, kMaxRetry);
    }
}

void MqttFrontDoor::OnConnect(int rc)
{
    if (rc != 0) {
        log::Error() << "the broker at " << endpoint_ << " refused the connection: " << mosquitto_reason_string(rc);
        return; // the broker closes the connection; Run retries
    }
    {
        std::lock_guard lk(mu_);
        connected_ = true;
        session_up_ = true;
    }
    const Topics &t = settings_.topics;
    mosquitto *m = client_.get();
    // Commands as published, retain flag and all; Home Assistant's status
    // as usual (retained only when it comes from the broker's store).
    for (const std::string &topic : {t.AllSets(), t.AllPulses()})
        mosquitto_subscribe_v5(m, nullptr, topic.c_str(), kQos, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    mosquitto_subscribe_v5(m, nullptr, t.DiscoveryStatus().c_str(), kQos, 0, nullptr);
    // A service starting under this instance name asks whether one runs.
    mosquitto_subscribe_v5(m, nullptr, t.BridgeLevel("ping").c_str(), kQos, MQTT_SUB_OPT_NO_LOCAL, nullptr);
    Publish(t.Bridge(), "online");
    // Every retained topic again: the broker may have lost them, and events
    // while disconnected went nowhere.
    int modules = 0;
    core_.VisitModules([&](const ModuleView &v) {
        ++modules;
        PublishDiscovery(v.facts);
        Publish(t.Availability(v.facts.name), v.online ? "online" : "offline");
        for (unsigned i = 0; i < v.facts.relays; ++i)
            if (v.relays[i])
                Publish(t.Relay(v.facts.name, i + 1), OnOff(*v.relays[i]));
    });
    log::Info() << "connected to the broker at " << endpoint_ << "; " << modules << " module(s) published";
}

void MqttFrontDoor::OnDisconnect(int rc)
{
    std::lock_guard lk(mu_);
    connected_ = false;
    (void)rc; // Run logs why, from mosquitto_loop's result
    cv_.notify_all();
}

void MqttFrontDoor::OnPublish(int mid)
{
    std::lock_guard lk(mu_);
    recent_acks_.push_back(mid);
    if (recent_acks_.size() > 256)
        recent_acks_.pop_front();
    cv_.notify_all();
}

void MqttFrontDoor::OnMessage(const mosquitto_message &message)
{
    std::string_view topic = message.topic ? message.topic : "";
    std::string_view payload(static_cast<const char *>(message.payload),
                             message.payload ? static_cast<std::size_t>(message.payloadlen) : 0);
    const Topics &t = settings_.topics;
    if (topic == t.BridgeLevel("ping")) {
        if (!message.retain && payload != nonce_)
            mosquitto_publish(client_.get(), nullptr, t.BridgeLevel("pong").c_str(), static_cast<int>(nonce_.size()),
                              nonce_.data(), kQos, false);
        return;
    }
    if (topic == t.DiscoveryStatus()) {
        // The retained "online" that comes with the subscription needs no
        // answer: everything was just published on connecting.
        if (payload == "online" && !message.retain) {
            log::Info() << "Home Assistant is online: discovery published again";
            core_.VisitModules([&](const ModuleView &v) { PublishDiscovery(v.facts); });
        }
        return;
    }
    if (message.retain) {
        // A retained command would run again at every reconnect. An empty
        // one is the retained message being cleared: nothing to refuse.
        if (payload.empty())
            return;
        log::Warning() << "refused retained message on " << log::Quote(topic)
                       << ": commands must not be retained";
        return;
    }
    HandleCommand(topic, payload);
}

void MqttFrontDoor::HandleCommand(std::string_view topic, std::string_view payload)
{
    auto refuse = [&](const std::string &why) {
        log::Warning() << "refused " << log::Quote(topic) << " " << log::Quote(payload, 16) << ": " << why;
    };
    std::optional<CommandTopic> ct = ParseCommandTopic(settings_.topics.ModulesPrefix(), topic);
    if (!ct)
        return refuse("not a command topic");
    std::optional<unsigned> relay = ParseRelayNumber(ct->relay);
    Parsed parsed = ct->action == CommandTopic::Action::Set ? ParseSetPayload(payload) : ParsePulsePayload(payload);
    if (!parsed.command)
        return refuse(parsed.error);
    const unsigned relays = core_.Relays(ct->module);
    if (relays == 0)
        return refuse("no module " + log::Quote(ct->module) + " here");
    if (!relay || *relay > relays)
        return refuse("no relay " + log::Quote(ct->relay, 16) + " (" + RelayRange(relays) + ")");
    switch (core_.Command(ct->module, *relay, *parsed.command, "MQTT")) {
    case Core::Submit::Queued:
        return;
    case Core::Submit::UnknownModule:
        return refuse("no module " + log::Quote(ct->module) + " here");
    case Core::Submit::Unplugged:
        return refuse("module " + ct->module + " is unplugged");
    case Core::Submit::UnknownRelay:
        return refuse("no such relay");
    case Core::Submit::QueueFull:
        return refuse("module " + ct->module + " has too many commands waiting");
    }
}

int MqttFrontDoor::Publish(const std::string &topic, std::string_view payload)
{
    {
        // Events while not connected go nowhere: connecting publishes every
        // module's view anew, and a queue of older states would follow it.
        std::lock_guard lk(mu_);
        if (!connected_)
            return MOSQ_ERR_NO_CONN;
    }
    const int rc = mosquitto_publish(client_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), kQos, true);
    AckPromptly(client_.get());
    return rc;
}

void MqttFrontDoor::PublishDiscovery(const ModuleFacts &module)
{
    const Topics &t = settings_.topics;
    auto text = [](const nlohmann::json &doc) {
        return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    for (const auto &[topic, doc] : DiscoveryDocuments(t, module, settings_.button_pulse_ms))
        Publish(topic, text(doc));
}

void MqttFrontDoor::ModuleDescribed(const ModuleFacts &module) { PublishDiscovery(module); }

void MqttFrontDoor::Availability(const std::string &module, bool online)
{
    Publish(settings_.topics.Availability(module), online ? "online" : "offline");
}

void MqttFrontDoor::RelayState(const std::string &module, unsigned relay, bool on)
{
    Publish(settings_.topics.Relay(module, relay), OnOff(on));
}

void MqttFrontDoor::ModuleForgotten(const std::string &module)
{
    // Empty retained messages clear the module's topics and take its
    // entities out of Home Assistant (for every relay a board may have:
    // clearing a topic that holds nothing does no harm).
    const Topics &t = settings_.topics;
    ModuleFacts facts;
    facts.name = module;
    for (unsigned relay = 1; relay <= kMaxRelays; ++relay) {
        for (const char *component : {"switch", "button"})
            Publish(t.DiscoveryConfig(component, ObjectId(facts, relay)), "");
        Publish(t.Relay(module, relay), "");
    }
    Publish(t.Availability(module), "");
}

void MqttFrontDoor::Stop()
{
    if (!thread_.joinable())
        return;
    {
        std::unique_lock lk(mu_);
        stopping_ = true;
        stop_deadline_ = std::chrono::steady_clock::now() + kStopFlushBound;
        cv_.notify_all();
        if (connected_) {
            // Retained "offline" for the bridge: a clean DISCONNECT does not
            // fire the will. Its PUBACK also says that every event before
            // it (the modules going offline) reached the broker.
            lk.unlock();
            std::string offline = "offline";
            int mid = 0;
            int rc = mosquitto_publish(client_.get(), &mid, settings_.topics.Bridge().c_str(),
                                       static_cast<int>(offline.size()), offline.data(), kQos, true);
            lk.lock();
            if (rc == MOSQ_ERR_SUCCESS)
                cv_.wait_until(lk, stop_deadline_, [&] {
                    return !connected_ ||
                           std::find(recent_acks_.begin(), recent_acks_.end(), mid) != recent_acks_.end();
                });
        }
    }
    mosquitto_disconnect(client_.get());
    thread_.join();
    log::Info() << "disconnected from the broker";
}

} // namespace purlaned
