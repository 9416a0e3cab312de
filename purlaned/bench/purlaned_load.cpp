// purlaned-load - a bounded load generator for purlaned (docs/performance.md).
//
//   purlaned-load --port PORT --serial SERIAL --pid PID [--host H] [--base TOPIC]
//
// TOPIC is the service's <base>/<instance> (default purlane/load).
//                 [--count N] [--window W]
//
// With the same module that the service bridges (the virtual build of the
// library first in the loader's path, PURLANE_VIRTUAL_MODULE naming the
// state file), it measures in turn:
//   1. the service's resident memory, idle;
//   2. latency: N times, switch relay 2 through the library (the module's
//      bare exchange), then publish a set on <base>/<serial>/relay/1/set and
//      wait for the new state on <base>/<serial>/relay/1;
//   3. throughput: N commands over both relays, W in flight at most, while
//      the service's resident memory is sampled.
// Every wait is bounded; the program stops by itself and exits 1 if the
// service stops answering.
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "purlane.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(5);

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string base = "purlane/load";
    std::string serial;
    long pid = 0;
    int count = 1000;
    int window = 16;
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Summary {
    double median, p99;
};

Summary Summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    std::size_t p99 = (n * 99 + 99) / 100; // ceil(0.99 n)
    return {v[n / 2], v[std::min(n, p99) - 1]};
}

long RssKiB(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            break;
        }
        in.ignore(1 << 20, '\n');
    }
    return value;
}

// What came back on the two relay topics.
struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    long received[2] = {0, 0};
    std::string last[2];
    bool connected = false;
    std::string topic[2];
    std::string echo_topic; // the broker alone: published and received back
    long echoes = 0;
};

struct Lib {
    Lib() { mosquitto_lib_init(); }
    ~Lib() { mosquitto_lib_cleanup(); }
};
struct Destroy {
    void operator()(mosquitto *m) const { mosquitto_destroy(m); }
};

bool ParseArgs(int argc, char **argv, Options &o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--host")
            o.host = v;
        else if (k == "--port")
            o.port = std::stoi(v);
        else if (k == "--base")
            o.base = v;
        else if (k == "--serial")
            o.serial = v;
        else if (k == "--pid")
            o.pid = std::stol(v);
        else if (k == "--count")
            o.count = std::stoi(v);
        else if (k == "--window")
            o.window = std::stoi(v);
        else
            return false;
    }
    return argc % 2 == 1 && o.port > 0 && !o.serial.empty() && o.pid > 0 && o.count > 0 && o.count <= 1000000 &&
           o.window > 0 && o.window <= 200;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!ParseArgs(argc, argv, o)) {
        std::fputs("usage: purlaned-load --port PORT --serial SERIAL --pid PID [--host H] [--base TOPIC]\n"
                   "                     [--count N (1000)] [--window W (16, at most 200)]\n",
                   stderr);
        return 2;
    }

    // The module through the library directly, for the bare exchange.
    std::error_code open_ec;
    purlane::Module direct = purlane::Module::OpenSerial(o.serial, open_ec);
    if (open_ec) {
        std::fprintf(stderr, "purlaned-load: cannot open %s: %s\n", o.serial.c_str(), open_ec.message().c_str());
        return 1;
    }

    // 1. Memory at rest.
    long rss_idle = RssKiB(o.pid);

    Lib lib;
    Inbox inbox;
    for (int r = 0; r < 2; ++r)
        inbox.topic[r] = o.base + "/" + o.serial + "/relay/" + std::to_string(r + 1);
    inbox.echo_topic = "purlaned-load/echo/" + std::to_string(getpid());
    std::unique_ptr<mosquitto, Destroy> client(mosquitto_new(nullptr, true, &inbox));
    mosquitto_int_option(client.get(), MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(client.get(), [](mosquitto *m, void *p, int rc) {
        auto *in = static_cast<Inbox *>(p);
        if (rc != 0)
            return;
        for (auto &t : in->topic)
            mosquitto_subscribe(m, nullptr, t.c_str(), 0);
        mosquitto_subscribe(m, nullptr, in->echo_topic.c_str(), 0);
        std::lock_guard lk(in->mu);
        in->connected = true;
        in->cv.notify_all();
    });
    mosquitto_message_callback_set(client.get(), [](mosquitto *, void *p, const mosquitto_message *msg) {
        auto *in = static_cast<Inbox *>(p);
        std::lock_guard lk(in->mu);
        if (in->echo_topic == msg->topic)
            in->echoes++;
        for (int r = 0; r < 2; ++r) {
            if (in->topic[r] == msg->topic) {
                in->received[r]++;
                in->last[r].assign(static_cast<const char *>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
            }
        }
        in->cv.notify_all();
    });
    if (mosquitto_connect(client.get(), o.host.c_str(), o.port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client.get()) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "purlaned-load: cannot connect to %s:%d\n", o.host.c_str(), o.port);
        return 1;
    }
    {
        std::unique_lock lk(inbox.mu);
        if (!inbox.cv.wait_for(lk, kBound, [&] { return inbox.connected; }))
            return 1;
    }
    // The retained states arrive first: let them in before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto publish = [&](int relay, bool on) {
        std::string topic = inbox.topic[relay] + "/set";
        const char *payload = on ? "ON" : "OFF";
        return mosquitto_publish(client.get(), nullptr, topic.c_str(), static_cast<int>(std::strlen(payload)),
                                 payload, 0, false) == MOSQ_ERR_SUCCESS;
    };

    // 2. Latency, one command at a time, each paired with a bare exchange
    //    (relay 2, straight through the library) made just before it, so
    //    that both see the same machine: other work on it moves both.
    std::vector<double> bare, latency, added, echo;
    for (int i = 0; i < o.count; ++i) {
        bool on = i % 2 == 0;
        auto b0 = Clock::now();
        if (std::error_code ec = direct.SetRelay(2, on)) {
            std::fprintf(stderr, "purlaned-load: exchange failed: %s\n", ec.message().c_str());
            return 1;
        }
        bare.push_back(Micros(Clock::now() - b0));
        long before;
        {
            std::lock_guard lk(inbox.mu);
            before = inbox.received[0];
        }
        auto t0 = Clock::now();
        if (!publish(0, on))
            return 1;
        std::unique_lock lk(inbox.mu);
        if (!inbox.cv.wait_for(lk, kBound, [&] {
                return inbox.received[0] > before && inbox.last[0] == (on ? "ON" : "OFF");
            })) {
            std::fprintf(stderr, "purlaned-load: no state within 5 s (command %d)\n", i);
            return 1;
        }
        latency.push_back(Micros(Clock::now() - t0));
        added.push_back(latency.back() - bare.back());
        // The broker's own round trip, for comparison.
        long echoes = inbox.echoes;
        lk.unlock();
        auto e0 = Clock::now();
        if (mosquitto_publish(client.get(), nullptr, inbox.echo_topic.c_str(), 2, "ON", 0, false) != MOSQ_ERR_SUCCESS)
            return 1;
        lk.lock();
        if (!inbox.cv.wait_for(lk, kBound, [&] { return inbox.echoes > echoes; }))
            return 1;
        echo.push_back(Micros(Clock::now() - e0));
    }
    // The service polls: let it see relay 2 as the bare exchanges left it,
    // so that no late poll report is counted as a reply below.
    {
        const char *want = (o.count - 1) % 2 == 0 ? "ON" : "OFF";
        std::unique_lock lk(inbox.mu);
        if (!inbox.cv.wait_for(lk, kBound, [&] { return inbox.last[1] == want; })) {
            std::fprintf(stderr, "purlaned-load: the service did not notice relay 2\n");
            return 1;
        }
    }

    // 3. Throughput: a window of commands in flight over both relays.
    long base_received;
    {
        std::lock_guard lk(inbox.mu);
        base_received = inbox.received[0] + inbox.received[1];
    }
    long rss_peak = rss_idle;
    auto t0 = Clock::now();
    for (int sent = 0; sent < o.count; ++sent) {
        {
            std::unique_lock lk(inbox.mu);
            if (!inbox.cv.wait_for(lk, kBound, [&] {
                    return sent - (inbox.received[0] + inbox.received[1] - base_received) < o.window;
                })) {
                std::fprintf(stderr, "purlaned-load: the service stopped answering\n");
                return 1;
            }
        }
        if (!publish(sent % 2, (sent / 2) % 2 == 0))
            return 1;
        if (sent % 100 == 0)
            rss_peak = std::max(rss_peak, RssKiB(o.pid));
    }
    {
        std::unique_lock lk(inbox.mu);
        if (!inbox.cv.wait_for(lk, kBound, [&] {
                return inbox.received[0] + inbox.received[1] - base_received >= o.count;
            })) {
            std::fprintf(stderr, "purlaned-load: not every command came back\n");
            return 1;
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    rss_peak = std::max(rss_peak, RssKiB(o.pid));
    mosquitto_disconnect(client.get());
    mosquitto_loop_stop(client.get(), false);

    Summary b = Summarise(bare), l = Summarise(latency), a = Summarise(added), e = Summarise(echo);
    std::printf("| what | median | 99th percentile |\n|---|---|---|\n");
    std::printf("| bare exchange: one relay switch through the library | %.0f µs | %.0f µs |\n", b.median, b.p99);
    std::printf("| `set` published to new retained state received | %.0f µs | %.0f µs |\n", l.median, l.p99);
    std::printf("| the difference, pair by pair | %.0f µs | %.0f µs |\n", a.median, a.p99);
    std::printf("| for comparison: the broker alone, publish to receive | %.0f µs | %.0f µs |\n\n", e.median, e.p99);
    std::printf("commands: %d one at a time, then %d with up to %d in flight\n", o.count, o.count, o.window);
    std::printf("sustained: %.0f commands per second (%.2f s)\n", o.count / seconds, seconds);
    std::printf("resident memory of purlaned: idle %.1f MiB, under load at most %.1f MiB\n", rss_idle / 1024.0,
                rss_peak / 1024.0);
    return 0;
}
