/*
 * The exchange lock of the Windows backend on the real kernel32 (Wine in the
 * build's test runs): one holder at a time, whatever the thread; the bytes
 * the holders share; a holder that ends without giving it back.
 */
#include <gtest/gtest.h>

#include <thread>

#include "device.h"

namespace {

const char kPath[] = "\\\\?\\hid#vid_04d8&pid_003f#lock-test#{4d1e55b2-f16f-11cf-88cb-001111000030}";

struct Locks {
    prl_lock a = prl_dev_lock_open(kPath);
    prl_lock b = prl_dev_lock_open(kPath);
    ~Locks()
    {
        prl_dev_lock_close(a);
        prl_dev_lock_close(b);
    }
};

} // namespace

TEST(Win32RealLock, OneHolderAtATimeAndSharedBytes)
{
    Locks locks;
    ASSERT_TRUE(locks.a && locks.b);
    ASSERT_EQ(prl_dev_lock_take(locks.a, 0), PRL_IO_OK);
    prl_lock_shared *shared = prl_dev_lock_shared(locks.a);
    ASSERT_NE(shared, nullptr);
    shared->exchanges = 7;

    prl_io_result busy = PRL_IO_OK;
    std::thread([&] { busy = prl_dev_lock_take(locks.b, 50); }).join();
    EXPECT_EQ(busy, PRL_IO_TIMEOUT) << "a second holder while the first holds it";

    prl_dev_lock_give(locks.a);
    prl_io_result taken = PRL_IO_FAILED;
    uint32_t seen = 0;
    std::thread([&] {
        taken = prl_dev_lock_take(locks.b, 1000);
        if (taken == PRL_IO_OK) {
            seen = prl_dev_lock_shared(locks.b)->exchanges;
            prl_dev_lock_give(locks.b);
        }
    }).join();
    EXPECT_EQ(taken, PRL_IO_OK);
    EXPECT_EQ(seen, 7u) << "the second holder sees what the first wrote";
}

TEST(Win32RealLock, HolderThatEndsGivesItBack)
{
    Locks locks;
    ASSERT_TRUE(locks.a && locks.b);
    std::thread([&] { ASSERT_EQ(prl_dev_lock_take(locks.a, 0), PRL_IO_OK); }).join();
    EXPECT_EQ(prl_dev_lock_take(locks.b, 1000), PRL_IO_OK);
    prl_dev_lock_give(locks.b);
}
