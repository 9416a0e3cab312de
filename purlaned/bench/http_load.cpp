// purlaned-http-load: a bounded load generator for purlaned's HTTP API.
// N clients, each on its own keep-alive connection, make COUNT requests in
// all (GET /api/modules, or PUT switching a relay on and off), one at a
// time each; prints requests per second and latency percentiles. With
// --slow S, S more connections from 127.0.0.1 meanwhile send one header line
// every 3 s and never finish their request (opened again when dropped), and
// the measured clients ask from 127.0.0.2. --big-header MB instead sends one
// request with MB megabytes of header lines and says how much was taken.
//
//   purlaned-http-load --port P --token T [--host H] [--module M] [--clients N] [--count C]
//                      [--kind get|put] [--slow S] | --big-header MB
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A TCP connection to 127.0.0.1:port from @p source, or -1.
int Connect(int port, const char *source)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
                    connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string &text)
{
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// True when the service answered @p fd or closed it (a slow client it
// refused or gave up on).
bool Answered(int fd)
{
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
}

// Slow clients until @p stop: one header line each every 3 s.
void SlowClients(int port, int count, const std::atomic<bool> &stop, std::atomic<int> &dropped)
{
    std::vector<int> fds(count, -1);
    for (int round = 0; !stop; ++round) {
        for (int &fd : fds) {
            bool ok = fd >= 0 ? !Answered(fd) && SendAll(fd, "X-Slow: " + std::to_string(round) + "\r\n")
                              : (fd = Connect(port, "127.0.0.1")) >= 0 &&
                                    SendAll(fd, "GET /api/modules HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            if (!ok) {
                ++dropped;
                if (fd >= 0)
                    close(fd);
                fd = -1;
            }
        }
        for (int i = 0; i < 30 && !stop; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : fds)
        if (fd >= 0) {
            if (Answered(fd))
                ++dropped;
            close(fd);
        }
}

// One request with @p megabytes of header lines; the bytes taken.
long long BigHeader(int port, int megabytes)
{
    int fd = Connect(port, "127.0.0.1");
    if (fd < 0)
        return -1;
    const std::string line = "X-Pad: " + std::string(8000, 'a') + "\r\n";
    long long sent = 0;
    if (SendAll(fd, "GET /api/modules HTTP/1.1\r\nHost: 127.0.0.1\r\n"))
        while (sent < megabytes * 1024LL * 1024 && SendAll(fd, line))
            sent += static_cast<long long>(line.size());
    close(fd);
    return sent;
}

} // namespace

int main(int argc, char **argv)
{
    std::string host = "127.0.0.1", module = "LOAD-1", kind = "get", token;
    int port = 8430, clients = 1, count = 2000, slow = 0, big = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--host") host = v;
        else if (k == "--port") port = std::atoi(v.c_str());
        else if (k == "--module") module = v;
        else if (k == "--clients") clients = std::atoi(v.c_str());
        else if (k == "--count") count = std::atoi(v.c_str());
        else if (k == "--kind") kind = v;
        else if (k == "--token") token = v;
        else if (k == "--slow") slow = std::atoi(v.c_str());
        else if (k == "--big-header") big = std::atoi(v.c_str());
        else {
            std::fprintf(stderr, "purlaned-http-load: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (clients < 1 || count < clients || (kind != "get" && kind != "put")) {
        std::fprintf(stderr, "purlaned-http-load: bad --clients, --count or --kind\n");
        return 2;
    }
    if (big > 0) {
        long long sent = BigHeader(port, big);
        std::printf("a request with %d MB of header lines: %lld bytes sent before the service closed it\n", big,
                    sent);
        return 0;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> dropped{0};
    std::thread slow_thread;
    if (slow > 0) {
        slow_thread = std::thread(SlowClients, port, slow, std::cref(stop), std::ref(dropped));
        std::this_thread::sleep_for(std::chrono::seconds(1)); // every one attached and sending
    }
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> lat(clients);
    std::vector<int> errors(clients, 0);
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client cli(host, port);
            if (slow > 0)
                cli.set_socket_options([](socket_t sock) { // ask from another address than the slow ones
                    sockaddr_in from{};
                    from.sin_family = AF_INET;
                    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
                    bind(sock, reinterpret_cast<sockaddr *>(&from), sizeof from);
                });
            cli.set_bearer_token_auth(token);
            cli.set_keep_alive(true);
            cli.set_tcp_nodelay(true);
            cli.set_connection_timeout(5, 0);
            cli.set_read_timeout(10, 0);
            const int n = count / clients + (c < count % clients ? 1 : 0);
            const std::string path = "/api/modules/" + module + "/relays/" + std::to_string(c % 2 + 1);
            lat[c].reserve(n);
            for (int i = 0; i < n; ++i) {
                Clock::time_point t0 = Clock::now();
                httplib::Result r = kind == "get"
                                        ? cli.Get("/api/modules")
                                        : cli.Put(path, i % 2 ? R"({"state":"off"})" : R"({"state":"on"})",
                                                  "application/json");
                lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                if (!r || r->status != 200)
                    ++errors[c];
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    if (slow_thread.joinable())
        slow_thread.join();
    std::vector<double> all;
    int failed = 0;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), lat[c].begin(), lat[c].end());
        failed += errors[c];
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
    std::printf("%s clients=%d requests=%zu failed=%d: %.0f requests/s, median %.0f us, p99 %.0f us, max %.0f us",
                kind == "get" ? "GET /api/modules" : "PUT relay", clients, all.size(), failed, all.size() / seconds,
                pct(0.5), pct(0.99), all.back());
    if (slow > 0)
        std::printf(" (with %d slow clients; %d of their connections refused or dropped)", slow, dropped.load());
    std::printf("\n");
    return failed ? 1 : 0;
}
