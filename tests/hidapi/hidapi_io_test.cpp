// The hidapi backend's command path against a scripted device: hid_open_path,
// hid_close, hid_write and hid_read_timeout are defined in this program, so
// the backend's calls land here instead of in the shared library.
#include <gtest/gtest.h>

#include <hidapi/hidapi.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device.h"

namespace {

struct ReadStep {
    int result;                      // what hid_read_timeout returns
    std::vector<unsigned char> data; // bytes it delivers when result > 0
};

struct ReadCall {
    hid_device *dev;
    size_t length;
    int timeout;
};

struct FakeHid {
    // Distinct handles to hand out; their contents are never touched.
    char handles[4] = {};
    int opened = 0;
    std::vector<std::string> open_paths;
    std::vector<hid_device *> closed;

    int write_result = 65;
    std::vector<std::vector<unsigned char>> writes;
    std::vector<hid_device *> write_devs;

    std::deque<ReadStep> reads; // scripted results; empty queue times out
    bool endless = false;       // every read delivers a full report
    std::vector<ReadCall> read_calls;

    // A device whose input is a pipe, read as hidapi reads hidraw: poll
    // with the timeout, -1 (errno kept) when the poll fails.
    int input_fd = -1;

    // Writes that stay in the driver until released, as a module that takes
    // no output transfer keeps hidraw's write.
    std::mutex write_mutex;
    std::condition_variable write_released;
    bool hold_writes = false;
};

FakeHid *fake = nullptr;

} // namespace

extern "C" {

hid_device *hid_open_path(const char *path)
{
    fake->open_paths.push_back(path);
    if (fake->opened >= 4)
        return nullptr;
    return reinterpret_cast<hid_device *>(&fake->handles[fake->opened++]);
}

void hid_close(hid_device *dev)
{
    fake->closed.push_back(dev);
}

int hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    {
        std::unique_lock guard(fake->write_mutex);
        fake->write_released.wait(guard, [] { return !fake->hold_writes; });
    }
    fake->write_devs.push_back(dev);
    fake->writes.emplace_back(data, data + length);
    return fake->write_result;
}

int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    fake->read_calls.push_back({dev, length, milliseconds});
    if (fake->input_fd >= 0) {
        pollfd fd = {fake->input_fd, POLLIN, 0};
        const int ready = poll(&fd, 1, milliseconds);
        if (ready <= 0)
            return ready;
        return static_cast<int>(read(fake->input_fd, data, length));
    }
    if (fake->endless) {
        std::memset(data, 0x55, length);
        return static_cast<int>(length);
    }
    if (fake->reads.empty())
        return 0;
    ReadStep step = fake->reads.front();
    fake->reads.pop_front();
    if (step.result > 0)
        std::memcpy(data, step.data.data(), step.data.size());
    return step.result;
}

} // extern "C"

namespace {

class HidapiIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = &hid;
        write_ch = prl_dev_open("/dev/hidraw5", PRL_ACCESS_WRITE);
        read_ch = prl_dev_open("/dev/hidraw5", PRL_ACCESS_READ);
        ASSERT_NE(nullptr, write_ch);
        ASSERT_NE(nullptr, read_ch);
    }
    void TearDown() override
    {
        prl_dev_close(write_ch);
        prl_dev_close(read_ch);
        fake = nullptr;
    }

    // The handle hidapi gave the channel: the write channel is opened first.
    hid_device *dev(prl_channel ch)
    {
        return reinterpret_cast<hid_device *>(&hid.handles[ch == write_ch ? 0 : 1]);
    }

    FakeHid hid;
    prl_channel write_ch = nullptr;
    prl_channel read_ch = nullptr;
};

TEST_F(HidapiIo, ChannelsAreTwoHandlesOnTheSamePathEachClosedOnItsOwn)
{
    EXPECT_EQ((std::vector<std::string>{"/dev/hidraw5", "/dev/hidraw5"}), hid.open_paths);
    EXPECT_NE(write_ch, read_ch);

    const std::vector<hid_device *> both = {dev(read_ch), dev(write_ch)};
    prl_dev_close(read_ch);
    prl_dev_close(write_ch);
    prl_dev_close(nullptr);
    write_ch = read_ch = nullptr;
    EXPECT_EQ(both, hid.closed);
}

TEST_F(HidapiIo, OpenThatHidapiRefusesGivesNoChannel)
{
    hid.opened = 4; // the fake refuses from now on
    EXPECT_EQ(nullptr, prl_dev_open("/dev/hidraw5", PRL_ACCESS_READ));
}

TEST_F(HidapiIo, WriteSendsAll65BytesWithTheReportIdAndNeedsAFullCount)
{
    unsigned char request[PRL_REPORT_SIZE] = {0, 0x84, 0, 1};
    request[64] = 0xA5;

    struct Case {
        int hid_result;
        prl_io_result expected;
    };
    const Case cases[] = {{65, PRL_IO_OK}, {64, PRL_IO_FAILED}, {0, PRL_IO_FAILED}, {-1, PRL_IO_FAILED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hid_result);
        hid.writes.clear();
        hid.write_devs.clear();
        hid.write_result = c.hid_result;
        EXPECT_EQ(c.expected, prl_dev_write(write_ch, request));
        ASSERT_EQ(1u, hid.writes.size());
        EXPECT_EQ(std::vector<unsigned char>(request, request + PRL_REPORT_SIZE), hid.writes[0]);
        EXPECT_EQ(dev(write_ch), hid.write_devs[0]);
    }
}

TEST_F(HidapiIo, ReadPutsTheReportIdBackInFront)
{
    std::vector<unsigned char> input(64);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<unsigned char>(0x80 + i);
    input[0] = 0x88;
    input[1] = 0x53;
    hid.reads.push_back({64, input});

    unsigned char reply[PRL_REPORT_SIZE];
    std::memset(reply, 0xAA, sizeof reply);
    ASSERT_EQ(PRL_IO_OK, prl_dev_read(read_ch, reply));

    EXPECT_EQ(0, reply[0]);
    EXPECT_EQ(0x88, reply[1]);
    EXPECT_EQ(0x53, reply[2]);
    EXPECT_EQ(0, std::memcmp(reply + 1, input.data(), 64));

    ASSERT_EQ(1u, hid.read_calls.size());
    EXPECT_EQ(dev(read_ch), hid.read_calls[0].dev);
    EXPECT_EQ(64u, hid.read_calls[0].length);
    EXPECT_EQ(PRL_IO_TIMEOUT_MS, hid.read_calls[0].timeout);
}

TEST_F(HidapiIo, ShortInputReportIsPaddedWithZeros)
{
    hid.reads.push_back({3, {0x89, 0x07, 0x01}});
    unsigned char reply[PRL_REPORT_SIZE];
    std::memset(reply, 0xAA, sizeof reply);
    ASSERT_EQ(PRL_IO_OK, prl_dev_read(read_ch, reply));

    unsigned char expected[PRL_REPORT_SIZE] = {0, 0x89, 0x07, 0x01};
    EXPECT_EQ(0, std::memcmp(expected, reply, sizeof reply));
}

TEST_F(HidapiIo, ReadWithoutReportLeavesTheBufferUntouched)
{
    struct Case {
        int hid_result;
        prl_io_result expected;
    };
    const Case cases[] = {{0, PRL_IO_TIMEOUT}, {-1, PRL_IO_FAILED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hid_result);
        hid.reads.push_back({c.hid_result, {}});
        unsigned char reply[PRL_REPORT_SIZE];
        std::memset(reply, 0xAA, sizeof reply);
        EXPECT_EQ(c.expected, prl_dev_read(read_ch, reply));
        for (unsigned char b : reply)
            ASSERT_EQ(0xAA, b);
    }
}

TEST_F(HidapiIo, DiscardEmptiesTheQueueWithoutWaiting)
{
    hid.reads.push_back({64, std::vector<unsigned char>(64, 0x89)});
    hid.reads.push_back({64, std::vector<unsigned char>(64, 0x84)});
    hid.reads.push_back({2, {0x85, 0x01}});
    // Nothing more is queued: the next read would time out.

    prl_dev_discard_input(read_ch);

    ASSERT_EQ(4u, hid.read_calls.size()); // three reports and the empty look
    for (const ReadCall &call : hid.read_calls) {
        EXPECT_EQ(dev(read_ch), call.dev);
        EXPECT_EQ(0, call.timeout);
    }
    EXPECT_TRUE(hid.reads.empty());
}

TEST_F(HidapiIo, DiscardStopsOnAFailureAndIsBoundedAgainstEndlessInput)
{
    hid.reads.push_back({-1, {}});
    hid.reads.push_back({64, std::vector<unsigned char>(64, 0)});
    prl_dev_discard_input(read_ch);
    EXPECT_EQ(1u, hid.read_calls.size());

    hid.read_calls.clear();
    hid.endless = true;
    prl_dev_discard_input(read_ch);
    EXPECT_EQ(64u, hid.read_calls.size());
}

// Signals that interrupt the reader's poll all the time (a program with a
// timer, a debugger, a child ending) cost it no reply and no false failure:
// hidapi answers -1 with EINTR, and the read waits on with the time left.
class HidapiSignalStorm : public HidapiIo {
protected:
    void SetUp() override
    {
        HidapiIo::SetUp();
        ASSERT_EQ(0, pipe(fds_));
        hid.input_fd = fds_[0];
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sa.sa_flags = 0; // no SA_RESTART: poll returns EINTR, as it does for any handler
        sigaction(SIGUSR1, &sa, &old_);
    }
    void TearDown() override
    {
        StopStorm();
        sigaction(SIGUSR1, &old_, nullptr);
        close(fds_[0]);
        close(fds_[1]);
        HidapiIo::TearDown();
    }
    // Signals to this thread every 200 us until stopped.
    void StartStorm()
    {
        const pthread_t reader = pthread_self();
        storm_ = std::thread([this, reader] {
            while (!stop_) {
                pthread_kill(reader, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    void StopStorm()
    {
        stop_ = true;
        if (storm_.joinable())
            storm_.join();
    }

    int fds_[2] = {-1, -1};
    struct sigaction old_ = {};
    std::atomic<bool> stop_{false};
    std::thread storm_;
};

TEST_F(HidapiSignalStorm, ReplyThatComesDuringTheStormIsRead)
{
    StartStorm();
    std::thread module([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const unsigned char input[64] = {0x89, 0x05};
        ASSERT_EQ(64, write(fds_[1], input, sizeof input));
    });
    unsigned char reply[PRL_REPORT_SIZE] = {};
    const prl_io_result r = prl_dev_read(read_ch, reply);
    module.join();
    StopStorm();
    ASSERT_EQ(PRL_IO_OK, r);
    EXPECT_EQ(0x89, reply[1]);
    EXPECT_EQ(0x05, reply[2]);
    EXPECT_GT(hid.read_calls.size(), 1u) << "the storm never reached the poll";
    for (size_t i = 1; i < hid.read_calls.size(); ++i)
        ASSERT_LE(hid.read_calls[i].timeout, hid.read_calls[i - 1].timeout)
            << "a retry must wait only for the time left";
}

TEST_F(HidapiSignalStorm, SilenceDuringTheStormIsATimeoutWithinTheBound)
{
    StartStorm();
    const auto start = std::chrono::steady_clock::now();
    unsigned char reply[PRL_REPORT_SIZE] = {};
    const prl_io_result r = prl_dev_read(read_ch, reply);
    const auto waited = std::chrono::steady_clock::now() - start;
    StopStorm();
    EXPECT_EQ(PRL_IO_TIMEOUT, r);
    EXPECT_GE(waited, std::chrono::milliseconds(PRL_IO_TIMEOUT_MS));
    EXPECT_LT(waited, std::chrono::milliseconds(PRL_IO_TIMEOUT_MS + 1500));
}

// A write that the driver keeps (the module takes no output transfer) ends
// for the caller after the bound, as a read does, and the channel keeps its
// requests in order: the next write waits for the stuck one, and sends
// nothing while it is still stuck.
TEST_F(HidapiIo, WriteThatTheDriverKeepsTimesOutAndKeepsTheOrder)
{
    unsigned char first[PRL_REPORT_SIZE] = {0, 0x84, 1, 1};
    unsigned char second[PRL_REPORT_SIZE] = {0, 0x84, 2, 1};
    unsigned char third[PRL_REPORT_SIZE] = {0, 0x89};
    hid.hold_writes = true;
    auto release = [this] {
        {
            std::lock_guard guard(hid.write_mutex);
            hid.hold_writes = false;
        }
        hid.write_released.notify_all();
    };
    // Released in any case after 4 s, so that a write with no bound fails
    // the test instead of hanging it.
    std::thread watchdog([&] {
        std::unique_lock guard(hid.write_mutex);
        hid.write_released.wait_for(guard, std::chrono::seconds(4), [this] { return !hid.hold_writes; });
        hid.hold_writes = false;
        hid.write_released.notify_all();
    });

    const auto start = std::chrono::steady_clock::now();
    const prl_io_result r1 = prl_dev_write(write_ch, first);
    const auto waited = std::chrono::steady_clock::now() - start;
    const prl_io_result r2 = prl_dev_write(write_ch, second);
    const auto waited2 = std::chrono::steady_clock::now() - start;
    release();
    watchdog.join();
    EXPECT_EQ(PRL_IO_TIMEOUT, r1);
    EXPECT_GE(waited, std::chrono::milliseconds(PRL_IO_TIMEOUT_MS - 50));
    EXPECT_LT(waited, std::chrono::milliseconds(PRL_IO_TIMEOUT_MS + 1500));
    EXPECT_EQ(PRL_IO_TIMEOUT, r2) << "the stuck request goes first";
    EXPECT_LT(waited2, std::chrono::milliseconds(2 * PRL_IO_TIMEOUT_MS + 1500));

    // The stuck request went out once released; the one behind it never did.
    EXPECT_EQ(PRL_IO_OK, prl_dev_write(write_ch, third));
    ASSERT_EQ(2u, hid.writes.size());
    EXPECT_EQ(std::vector<unsigned char>(first, first + PRL_REPORT_SIZE), hid.writes[0]);
    EXPECT_EQ(std::vector<unsigned char>(third, third + PRL_REPORT_SIZE), hid.writes[1]);
}

TEST_F(HidapiIo, ReadChannelTakesNoRequest)
{
    unsigned char request[PRL_REPORT_SIZE] = {0, 0x89};
    EXPECT_EQ(PRL_IO_FAILED, prl_dev_write(read_ch, request));
    EXPECT_TRUE(hid.writes.empty());
}

TEST_F(HidapiIo, NoChannelMeansNoIo)
{
    unsigned char report[PRL_REPORT_SIZE];
    std::memset(report, 0xAA, sizeof report);
    EXPECT_EQ(PRL_IO_FAILED, prl_dev_write(nullptr, report));
    EXPECT_EQ(PRL_IO_FAILED, prl_dev_read(nullptr, report));
    prl_dev_discard_input(nullptr);
    EXPECT_TRUE(hid.writes.empty());
    EXPECT_TRUE(hid.read_calls.empty());
    for (unsigned char b : report)
        ASSERT_EQ(0xAA, b);
}

} // namespace
