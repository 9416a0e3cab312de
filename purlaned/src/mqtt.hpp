// mqtt.hpp - the MQTT front door: the core's events as retained topics,
// commands from the broker to the core, Home Assistant discovery.
#ifndef PURLANED_MQTT_HPP
#define PURLANED_MQTT_HPP

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core.hpp"
#include "settings.hpp"

struct mosquitto;
struct mosquitto_message;

namespace purlaned {

class MqttFrontDoor final : public Listener {
public:
    // Reconnection waits start here and double up to the cap.
    static constexpr std::chrono::milliseconds kFirstRetry{500};
    static constexpr std::chrono::milliseconds kMaxRetry{30000};

    MqttFrontDoor(const Settings &settings, std::string password, Core &core);
    ~MqttFrontDoor() override;
    MqttFrontDoor(const MqttFrontDoor &) = delete;
    MqttFrontDoor &operator=(const MqttFrontDoor &) = delete;

    // Set the client up and start connecting on a thread of its own; false
    // with @p error set when the settings cannot work (a CA file that
    // cannot be read, ...).
    bool Start(std::string &error);

    // Called (on this object's thread) when it gives up for good: another
    // service with the same instance name is connected to the broker.
    // Before Start.
    void OnGiveUp(std::function<void()> give_up) { on_give_up_ = std::move(give_up); }

    // Publish the bridge offline, wait (bounded) for the broker to take it,
    // disconnect and end the thread.
    void Stop();

    void ModuleDescribed(const ModuleFacts &module) override;
    void Availability(const std::string &module, bool online) override;
    void RelayState(const std::string &module, unsigned relay, bool on) override;
    void ModuleForgotten(const std::string &module) override;

private:
    // mosquitto_lib_init for the client's lifetime.
    struct Library {
        Library();
        ~Library();
        Library(const Library &) = delete;
        Library &operator=(const Library &) = delete;
    };
    struct ClientDelete {
        void operator()(mosquitto *m) const;
    };

    void Run();
    void OnConnect(int rc);
    void OnDisconnect(int rc);
    void OnMessage(const mosquitto_message &message);
    void OnPublish(int mid);
    void HandleCommand(std::string_view topic, std::string_view payload);
    void PublishDiscovery(const ModuleFacts &module);
    int Publish(const std::string &topic, std::string_view payload);
    bool WaitRetry(std::chrono::milliseconds delay);
    std::string ClientId() const;
    // Protocol version, credentials and TLS of a client.
    bool Configure(mosquitto *m, std::string &error);
    // Before the first connection: the nonce of another service connected
    // under this instance name, if one answers.
    std::optional<std::string> ProbeInstance();
    static constexpr std::chrono::seconds kProbeBound{5};
    static constexpr std::chrono::milliseconds kProbeAnswerWithin{1500};

    Settings settings_;
    std::string password_;
    Core &core_;
    Library library_;
    std::unique_ptr<mosquitto, ClientDelete> client_;
    std::string endpoint_; // host:port, for the log

    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool connected_ = false;  // between CONNACK and the disconnect callback
    bool session_up_ = false; // a CONNACK since the socket opened (for the log)
    std::chrono::steady_clock::time_point stop_deadline_;
    std::deque<int> recent_acks_; // message ids the broker acknowledged
    std::function<void()> on_give_up_;
    std::string nonce_; // this process among services of one instance name
    std::thread thread_;
};

} // namespace purlaned

#endif
