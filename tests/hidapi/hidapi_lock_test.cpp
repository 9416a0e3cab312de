// The exchange lock of the hidapi backend: range locks on the device node and
// a few shared bytes in a session file published on it. A regular file stands
// in for the node; the lock treats both alike.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "device.h"

namespace {

class HidapiLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/purlane-lock-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/hidraw9";
        MakeNode();
    }
    void TearDown() override
    {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    void MakeNode()
    {
        FILE *f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }

    std::string dir_, path_;
};

struct Held {
    prl_lock lock;
    ~Held() { prl_dev_lock_close(lock); }
};

TEST_F(HidapiLock, OneHolderAtATimeWithSharedBytes)
{
    Held a{prl_dev_lock_open(path_.c_str())}, b{prl_dev_lock_open(path_.c_str())};
    ASSERT_TRUE(a.lock && b.lock);
    EXPECT_EQ(prl_dev_lock_shared(a.lock), nullptr) << "shared bytes only while held";

    ASSERT_EQ(prl_dev_lock_take(a.lock, 0), PRL_IO_OK);
    EXPECT_EQ(prl_dev_lock_take(b.lock, 20), PRL_IO_TIMEOUT);
    prl_lock_shared *shared = prl_dev_lock_shared(a.lock);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->exchanges, 0u) << "a new node starts from zero";
    shared->exchanges = 41;
    shared->outstanding = 2;
    prl_dev_lock_publish(a.lock);
    prl_dev_lock_give(a.lock);

    ASSERT_EQ(prl_dev_lock_take(b.lock, 0), PRL_IO_OK);
    EXPECT_EQ(prl_dev_lock_shared(b.lock)->exchanges, 41u);
    EXPECT_EQ(prl_dev_lock_shared(b.lock)->outstanding, 2u);
    prl_dev_lock_give(b.lock);
}

// The node made anew (the module plugged in again) starts the shared bytes
// from zero: nothing outstanding carries over to another device.
TEST_F(HidapiLock, NodeMadeAnewStartsAfresh)
{
    {
        Held a{prl_dev_lock_open(path_.c_str())};
        ASSERT_EQ(prl_dev_lock_take(a.lock, 0), PRL_IO_OK);
        prl_dev_lock_shared(a.lock)->outstanding = 4;
        prl_dev_lock_give(a.lock);
    }
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    MakeNode();
    Held b{prl_dev_lock_open(path_.c_str())};
    ASSERT_EQ(prl_dev_lock_take(b.lock, 0), PRL_IO_OK);
    EXPECT_EQ(prl_dev_lock_shared(b.lock)->outstanding, 0u);
    prl_dev_lock_give(b.lock);
}

// A holder in another process that ends without giving the lock back frees
// it all the same.
TEST_F(HidapiLock, HolderThatDiesGivesItBack)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prl_lock lock = prl_dev_lock_open(path_.c_str());
        _exit(lock != nullptr && prl_dev_lock_take(lock, 0) == PRL_IO_OK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Held a{prl_dev_lock_open(path_.c_str())};
    EXPECT_EQ(prl_dev_lock_take(a.lock, 100), PRL_IO_OK);
    prl_dev_lock_give(a.lock);
}

TEST_F(HidapiLock, NoNodeNoLock)
{
    EXPECT_EQ(prl_dev_lock_open((dir_ + "/absent").c_str()), nullptr);
    EXPECT_EQ(prl_dev_lock_open(""), nullptr);
}

} // namespace
