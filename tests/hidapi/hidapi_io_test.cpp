// The hidapi backend's command path against a scripted device: hid_open_path,
// hid_close, hid_write and hid_read_timeout are defined in this program, so
// the backend's calls land here instead of in the shared library.
#include <gtest/gtest.h>

#include <hidapi/hidapi.h>

#include <cstring>
#include <deque>
#include <string>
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
    fake->write_devs.push_back(dev);
    fake->writes.emplace_back(data, data + length);
    return fake->write_result;
}

int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    fake->read_calls.push_back({dev, length, milliseconds});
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
    void TearDown() override { fake = nullptr; }

    hid_device *dev(prl_channel ch) { return reinterpret_cast<hid_device *>(ch); }

    FakeHid hid;
    prl_channel write_ch = nullptr;
    prl_channel read_ch = nullptr;
};

TEST_F(HidapiIo, ChannelsAreTwoHandlesOnTheSamePathEachClosedOnItsOwn)
{
    EXPECT_EQ((std::vector<std::string>{"/dev/hidraw5", "/dev/hidraw5"}), hid.open_paths);
    EXPECT_NE(write_ch, read_ch);

    prl_dev_close(read_ch);
    prl_dev_close(write_ch);
    prl_dev_close(nullptr);
    EXPECT_EQ((std::vector<hid_device *>{dev(read_ch), dev(write_ch)}), hid.closed);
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
