// mqtt_client - one MQTT client for purlaned_e2e.py, driven line by line.
//
//   mqtt_client HOST PORT
//
// Reads commands on stdin:
//   sub FILTER            subscribe (again after every reconnect)
//   pub TOPIC HEX [r]     publish the bytes HEX (may be empty), retained with r
//   quit
// and writes events on stdout, one per line:
//   connected | disconnected | msg RETAIN TOPIC HEX
// Payloads travel in hex so that any bytes and sizes can be sent and seen.
#include <mosquitto.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::mutex g_out;
std::mutex g_subs_mu;
std::set<std::string> g_subs;

void Say(const std::string &line)
{
    std::lock_guard lk(g_out);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string Hex(const void *data, int size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto *p = static_cast<const unsigned char *>(data);
    for (int i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string Unhex(const std::string &hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

struct Lib {
    Lib() { mosquitto_lib_init(); }
    ~Lib() { mosquitto_lib_cleanup(); }
};

struct Destroy {
    void operator()(mosquitto *m) const { mosquitto_destroy(m); }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: mqtt_client HOST PORT\n", stderr);
        return 2;
    }
    Lib lib;
    std::unique_ptr<mosquitto, Destroy> m(mosquitto_new(nullptr, true, nullptr));
    mosquitto_reconnect_delay_set(m.get(), 1, 1, false);
    mosquitto_connect_callback_set(m.get(), [](mosquitto *m, void *, int rc) {
        if (rc != 0)
            return;
        std::lock_guard lk(g_subs_mu);
        for (const std::string &s : g_subs)
            mosquitto_subscribe(m, nullptr, s.c_str(), 1);
        Say("connected");
    });
    mosquitto_disconnect_callback_set(m.get(), [](mosquitto *, void *, int) { Say("disconnected"); });
    mosquitto_message_callback_set(m.get(), [](mosquitto *, void *, const mosquitto_message *msg) {
        Say(std::string("msg ") + (msg->retain ? "1 " : "0 ") + msg->topic + " " +
            Hex(msg->payload, msg->payloadlen));
    });
    mosquitto_connect_async(m.get(), argv[1], std::stoi(argv[2]), 30);
    mosquitto_loop_start(m.get());

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, topic, hex, flag;
        in >> cmd >> topic;
        if (cmd == "quit")
            break;
        if (cmd == "sub") {
            {
                std::lock_guard lk(g_subs_mu);
                g_subs.insert(topic);
            }
            mosquitto_subscribe(m.get(), nullptr, topic.c_str(), 1);
        } else if (cmd == "pub") {
            in >> hex >> flag;
            if (hex == "-")
                hex.clear();
            std::string payload = Unhex(hex);
            mosquitto_publish(m.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                              flag == "r");
        }
    }
    mosquitto_disconnect(m.get());
    mosquitto_loop_stop(m.get(), false);
    return 0;
}
