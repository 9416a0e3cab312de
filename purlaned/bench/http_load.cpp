// purlaned-http-load: a bounded load generator for purlaned's HTTP API.
// N clients, each on its own keep-alive connection, make COUNT requests in
// all (GET /api/modules, or PUT switching a relay on and off), one at a
// time each; prints requests per second and latency percentiles.
//
//   purlaned-http-load --port P [--host H] [--module M] [--clients N] [--count C] [--kind get|put]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
    std::string host = "127.0.0.1", module = "LOAD-1", kind = "get";
    int port = 8430, clients = 1, count = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--host") host = v;
        else if (k == "--port") port = std::atoi(v.c_str());
        else if (k == "--module") module = v;
        else if (k == "--clients") clients = std::atoi(v.c_str());
        else if (k == "--count") count = std::atoi(v.c_str());
        else if (k == "--kind") kind = v;
        else {
            std::fprintf(stderr, "purlaned-http-load: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (clients < 1 || count < clients || (kind != "get" && kind != "put")) {
        std::fprintf(stderr, "purlaned-http-load: bad --clients, --count or --kind\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> lat(clients);
    std::vector<int> errors(clients, 0);
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client cli(host, port);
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
    std::vector<double> all;
    int failed = 0;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), lat[c].begin(), lat[c].end());
        failed += errors[c];
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
    std::printf("%s clients=%d requests=%zu failed=%d: %.0f requests/s, median %.0f us, p99 %.0f us, max %.0f us\n",
                kind == "get" ? "GET /api/modules" : "PUT relay", clients, all.size(), failed, all.size() / seconds,
                pct(0.5), pct(0.99), all.back());
    return failed ? 1 : 0;
}
