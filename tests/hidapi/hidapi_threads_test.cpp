// Threads against the real hidapi: listing and opening at once, from two
// threads, through the module API, the six functions and the device seam.
// hidapi keeps one process-wide error text that its enumeration and its
// opens free and replace; unserialised, two threads free it twice.
// Built twice: as it is, and under ThreadSanitizer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "device.h"
#include "purlane.h"
#include "purlane_modules.h"

namespace {

void List()
{
    size_t count = 0;
    prl_module_info infos[4];
    ASSERT_EQ(PRL_OK, prl_list_modules(infos, 4, &count));
}

void Connect()
{
    PRL_Connect();
    PRL_Disconnect();
}

void OpenFirst()
{
    prl_module *m = nullptr;
    if (prl_open_first(&m) == PRL_OK)
        prl_close(m);
}

void OpenPath(const char *path)
{
    prl_channel ch = prl_dev_open(path, PRL_ACCESS_WRITE);
    if (ch != nullptr)
        prl_dev_close(ch);
}

struct Pair {
    const char *name;
    std::function<void()> a, b;
};

TEST(HidapiThreads, TwoThreadsListAndOpenAtOnce)
{
    const Pair pairs[] = {
        {"list vs list", List, List},
        {"PRL_Connect vs list", Connect, List},
        {"open first vs list", OpenFirst, List},
        {"open missing vs list", [] { OpenPath("/dev/hidraw-purlane-missing"); }, List},
        {"open missing vs open missing", [] { OpenPath("/dev/hidraw-purlane-missing"); },
         [] { OpenPath("/nonexistent/hidraw0"); }},
    };
    constexpr int kRounds = 3000;
    for (const Pair &p : pairs) {
        SCOPED_TRACE(p.name);
        std::thread other([&] {
            for (int i = 0; i < kRounds; ++i)
                p.b();
        });
        for (int i = 0; i < kRounds; ++i)
            p.a();
        other.join();
    }
}

} // namespace
