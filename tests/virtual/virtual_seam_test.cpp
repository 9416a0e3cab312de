// The virtual backend behind the device seam: why opens fail, channels of a
// module that went away, input reports that reach every reader, several
// modules, and the per-module exchange lock with its shared bytes.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "virtual_backend.h"
#include "virtual_machine.h"
#include "virtual_support.h"

namespace {

using Bytes = std::array<unsigned char, PRL_REPORT_SIZE>;

Bytes Request(unsigned char code, unsigned char p2 = 0)
{
    Bytes r{};
    r[1] = code;
    r[2] = p2;
    return r;
}

class Seam : public ::testing::Test {
protected:
    void SetUp() override { vm_reset(); }
    void TearDown() override
    {
        for (prl_channel c : channels_)
            prl_dev_close(c);
        for (prl_lock l : locks_)
            prl_dev_lock_close(l);
        const vm_record &r = *vm_get_record();
        EXPECT_EQ(r.bad_channel_uses, 0u);
        EXPECT_EQ(r.open_channels, 0u);
        EXPECT_EQ(r.open_locks, 0u);
        EXPECT_EQ(r.lists, r.list_releases);
        vm_reset();
    }

    // A channel closed at the end of the test; nullptr when the open failed.
    prl_channel Open(const char *path, prl_access access, prl_open_error *why = nullptr)
    {
        prl_channel c = prl_dev_open_reason(path, access, why);
        if (c != nullptr)
            channels_.push_back(c);
        return c;
    }

    prl_lock Lock(const char *path)
    {
        prl_lock l = prl_dev_lock_open(path);
        if (l != nullptr)
            locks_.push_back(l);
        return l;
    }

    // The reply code and first data byte a read gives, or -1 when it fails.
    static int Read(prl_channel c)
    {
        Bytes reply{};
        if (prl_dev_read(c, reply.data()) != PRL_IO_OK)
            return -1;
        return reply[1] << 8 | reply[2];
    }

    // Each module's path and the serial number it answers, in list order.
    std::vector<std::pair<std::string, std::string>> Walk()
    {
        std::vector<std::pair<std::string, std::string>> seen;
        prl_dev_list *list = prl_dev_get_list();
        prl_dev_interface *iface = nullptr;
        for (uint32_t i = 0; prl_dev_enum_interface(list, i, &iface) == PRL_ENUM_FOUND; i++) {
            std::vector<char> block(prl_dev_detail_size(list, iface));
            const std::string path = prl_dev_fetch_detail(list, iface, block.data(),
                                                          static_cast<uint32_t>(block.size()));
            std::string serial;
            if (path.rfind("vm:module", 0) == 0) {
                prl_channel w = Open(path.c_str(), PRL_ACCESS_WRITE);
                prl_channel r = Open(path.c_str(), PRL_ACCESS_READ);
                Bytes reply{};
                const Bytes request = Request(0x82);
                EXPECT_EQ(prl_dev_write(w, request.data()), PRL_IO_OK);
                if (prl_dev_read(r, reply.data()) == PRL_IO_OK)
                    serial.assign(reinterpret_cast<const char *>(reply.data()) + 3, reply[2]);
            }
            seen.emplace_back(path, serial);
        }
        prl_dev_destroy_list(list);
        return seen;
    }

    std::vector<prl_channel> channels_;
    std::vector<prl_lock> locks_;
};

struct OpenCase {
    const char *what;
    const char *path;
    int module = 0;          // module whose fault is set
    vm_fault fault = VM_FAULT_NONE;
    bool unplug = false;
    prl_open_error write, read;
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.what; }

const OpenCase kOpens[] = {
    {"plugged", "vm:module", 0, VM_FAULT_NONE, false, PRL_OPEN_OK, PRL_OPEN_OK},
    {"unplugged", "vm:module", 0, VM_FAULT_NONE, true, PRL_OPEN_NOT_FOUND, PRL_OPEN_NOT_FOUND},
    {"a module the machine does not hold", "vm:module/2", 0, VM_FAULT_NONE, false, PRL_OPEN_NOT_FOUND,
     PRL_OPEN_NOT_FOUND},
    {"no such path", "vm:modules", 0, VM_FAULT_NONE, false, PRL_OPEN_NOT_FOUND, PRL_OPEN_NOT_FOUND},
    {"deny", "vm:module", 0, VM_FAULT_DENY, false, PRL_OPEN_PERMISSION, PRL_OPEN_PERMISSION},
    {"exclusive", "vm:module", 0, VM_FAULT_EXCLUSIVE, false, PRL_OPEN_BUSY, PRL_OPEN_BUSY},
    {"fail-open-write", "vm:module", 0, VM_FAULT_FAIL_OPEN_WRITE, false, PRL_OPEN_FAILED, PRL_OPEN_OK},
    {"fail-open-read", "vm:module", 0, VM_FAULT_FAIL_OPEN_READ, false, PRL_OPEN_OK, PRL_OPEN_FAILED},
};

class Opens : public Seam, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Opens, GiveTheReason)
{
    const OpenCase &c = GetParam();
    vm_device(c.module)->fault = c.fault;
    vm_device(c.module)->plugged = !c.unplug;
    prl_open_error write = PRL_OPEN_OK, read = PRL_OPEN_OK;
    EXPECT_EQ(Open(c.path, PRL_ACCESS_WRITE, &write) != nullptr, c.write == PRL_OPEN_OK);
    EXPECT_EQ(Open(c.path, PRL_ACCESS_READ, &read) != nullptr, c.read == PRL_OPEN_OK);
    EXPECT_EQ(write, c.write);
    EXPECT_EQ(read, c.read);
}

INSTANTIATE_TEST_SUITE_P(Seam, Opens, ::testing::ValuesIn(kOpens));

TEST_F(Seam, ScriptedOpenFailureIsAFailedOpen)
{
    vm_script_begin();
    vm_script_module(0, VM_IF_OPEN_FAILS);
    prl_open_error why = PRL_OPEN_OK;
    EXPECT_EQ(Open("vm:entry/0", PRL_ACCESS_WRITE, &why), nullptr);
    EXPECT_EQ(why, PRL_OPEN_FAILED);
}

// Unplugged, or plugged in again since the open: the channel is gone for
// good; a new open reaches the module.
TEST_F(Seam, ChannelsOfAModuleThatWentAwayAreGone)
{
    const Bytes request = Request(0x89);
    Bytes reply{};
    prl_channel w = Open("vm:module", PRL_ACCESS_WRITE), r = Open("vm:module", PRL_ACCESS_READ);
    vm_device(0)->plugged = 0;
    EXPECT_EQ(prl_dev_write(w, request.data()), PRL_IO_GONE);
    EXPECT_EQ(prl_dev_read(r, reply.data()), PRL_IO_GONE);
    vm_device(0)->plugged = 1;
    vm_device(0)->generation++;
    EXPECT_EQ(prl_dev_write(w, request.data()), PRL_IO_GONE);
    EXPECT_EQ(prl_dev_read(r, reply.data()), PRL_IO_GONE);
    prl_channel w2 = Open("vm:module", PRL_ACCESS_WRITE), r2 = Open("vm:module", PRL_ACCESS_READ);
    EXPECT_EQ(prl_dev_write(w2, request.data()), PRL_IO_OK);
    EXPECT_EQ(Read(r2), 0x8901);
}

// Like a real HID device: every read channel open on the module gets every
// report, one opened later gets none of the earlier ones, other modules'
// channels get nothing, and a reader that falls VM_KEPT_REPORTS behind
// loses the oldest.
TEST_F(Seam, EveryReaderGetsEveryReport)
{
    vm_set_modules(2);
    vm_device(0)->version = 5;
    prl_channel w = Open("vm:module", PRL_ACCESS_WRITE);
    prl_channel r1 = Open("vm:module", PRL_ACCESS_READ), r2 = Open("vm:module", PRL_ACCESS_READ);
    prl_channel other = Open("vm:module/2", PRL_ACCESS_READ);
    const Bytes version = Request(0x89);
    ASSERT_EQ(prl_dev_write(w, version.data()), PRL_IO_OK);
    prl_channel late = Open("vm:module", PRL_ACCESS_READ);
    EXPECT_EQ(Read(r1), 0x8905);
    EXPECT_EQ(Read(r2), 0x8905);
    EXPECT_EQ(Read(r1), -1);
    EXPECT_EQ(Read(late), -1);
    EXPECT_EQ(Read(other), -1);

    for (int i = 0; i < VM_KEPT_REPORTS + 2; i++) {
        const Bytes relay = Request(0x85, static_cast<unsigned char>(i));
        ASSERT_EQ(prl_dev_write(w, relay.data()), PRL_IO_OK);
    }
    EXPECT_EQ(Read(r1), 0x8502) << "the two oldest were lost";
    prl_dev_discard_input(r1);
    EXPECT_EQ(vm_get_record()->discarded_reports, unsigned{VM_KEPT_REPORTS - 1});
    EXPECT_EQ(Read(r1), -1);
    EXPECT_EQ(Read(r2), 0x8502);
}

// The late fault's reply comes when a reader gives up, to every reader.
TEST_F(Seam, LateReplyReachesEveryReaderAfterOneGaveUp)
{
    vm_device(0)->fault = VM_FAULT_LATE;
    prl_channel w = Open("vm:module", PRL_ACCESS_WRITE);
    prl_channel r1 = Open("vm:module", PRL_ACCESS_READ), r2 = Open("vm:module", PRL_ACCESS_READ);
    const Bytes request = Request(0x89);
    ASSERT_EQ(prl_dev_write(w, request.data()), PRL_IO_OK);
    Bytes reply{};
    EXPECT_EQ(prl_dev_read(r1, reply.data()), PRL_IO_TIMEOUT);
    EXPECT_EQ(Read(r2), 0x8901);
    EXPECT_EQ(Read(r1), 0x8901);
    EXPECT_EQ(Read(r1), -1) << "it arrives once";
}

// The default list: the other interfaces, then every plugged module in
// order, each at a path of its own that stays through unplug and replug.
TEST_F(Seam, SeveralModulesInTheList)
{
    vm_set_modules(3);
    vm_device(0)->others = 2;
    vm_device(1)->plugged = 0;
    using Seen = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(Walk(), (Seen{{"vm:other/0", ""}, {"vm:other/1", ""}, {"vm:module", "VM-0001"},
                            {"vm:module/3", "VM-0003"}}));
    vm_device(1)->plugged = 1;
    vm_device(1)->generation++;
    EXPECT_EQ(Walk(), (Seen{{"vm:other/0", ""}, {"vm:other/1", ""}, {"vm:module", "VM-0001"},
                            {"vm:module/2", "VM-0002"}, {"vm:module/3", "VM-0003"}}));
    EXPECT_STREQ(vm_device_path(2), "vm:module/3");
    EXPECT_EQ(vm_device_path(VM_MEMORY_MODULES), nullptr);
}

// Lock objects of one module take turns, between threads too; another
// module's lock is separate.
TEST_F(Seam, ExchangeLockTakesTurns)
{
    vm_set_modules(2);
    prl_lock a = Lock("vm:module"), b = Lock("vm:module"), other = Lock("vm:module/2");
    ASSERT_TRUE(a && b && other);
    ASSERT_EQ(prl_dev_lock_take(a, 0), PRL_IO_OK);
    EXPECT_EQ(prl_dev_lock_take(a, 0), PRL_IO_FAILED) << "already held";
    EXPECT_EQ(prl_dev_lock_take(b, 20), PRL_IO_TIMEOUT);
    EXPECT_EQ(prl_dev_lock_take(other, 0), PRL_IO_OK);

    std::atomic<bool> given{false};
    prl_io_result waited = PRL_IO_FAILED;
    bool after = false;
    std::thread taker([&] {
        waited = prl_dev_lock_take(b, 60000);
        after = given.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let it wait
    given = true;
    prl_dev_lock_give(a);
    taker.join();
    EXPECT_EQ(waited, PRL_IO_OK);
    EXPECT_TRUE(after) << "taken while the other still held it";
    EXPECT_EQ(prl_dev_lock_shared(a), nullptr) << "shared bytes only while held";
    EXPECT_EQ(Lock("vm:other/0"), nullptr) << "no lock for a device that is no module";
}

// vm_hold_lock: someone else holds it, and a take gives up at once.
TEST_F(Seam, HeldLockGivesUpAtOnce)
{
    prl_lock a = Lock("vm:module");
    ASSERT_EQ(vm_hold_lock(0, 1), 1);
    EXPECT_EQ(prl_dev_lock_take(a, 2500), PRL_IO_TIMEOUT);
    EXPECT_EQ(vm_get_record()->last_lock_wait_ms, 2500u);
    EXPECT_EQ(vm_get_record()->lock_timeouts, 1u);
    ASSERT_EQ(vm_hold_lock(0, 0), 1);
    EXPECT_EQ(prl_dev_lock_take(a, 2500), PRL_IO_OK);
}

// The shared bytes belong to the module: every lock object sees what the
// last holder left, until the module is plugged in anew.
TEST_F(Seam, SharedBytesOutliveTheHolder)
{
    prl_lock a = Lock("vm:module"), b = Lock("vm:module");
    ASSERT_EQ(prl_dev_lock_take(a, 0), PRL_IO_OK);
    prl_lock_shared *s = prl_dev_lock_shared(a);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->exchanges, 0u);
    s->exchanges = 5;
    s->outstanding = 0x12;
    prl_dev_lock_give(a);
    ASSERT_EQ(prl_dev_lock_take(b, 0), PRL_IO_OK);
    EXPECT_EQ(prl_dev_lock_shared(b)->exchanges, 5u);
    EXPECT_EQ(prl_dev_lock_shared(b)->outstanding, 0x12u);
    prl_dev_lock_give(b);
    vm_device(0)->generation++;
    ASSERT_EQ(prl_dev_lock_take(b, 0), PRL_IO_OK);
    EXPECT_EQ(prl_dev_lock_shared(b)->exchanges, 0u);
    EXPECT_EQ(prl_dev_lock_shared(b)->outstanding, 0u);
}

// File mode in one process: the file's modules are listed and answer, their
// reports reach every reader, and the late reply arrives for every reader.
TEST_F(Seam, FileModeModules)
{
    TempFolder folder;
    const std::string path = folder.File("modules.txt");
    WriteFile(path, "serial=A\nothers=1\n[module]\nplugged=0\nserial=B\n[module]\nserial=C\nfault=late\n");
    vm_use_file(path.c_str());
    using Seen = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(Walk(), (Seen{{"vm:other/0", ""}, {"vm:module", "A"}, {"vm:module/3", ""}}))
        << "C answers late: after the walk's read gave up";

    prl_channel w = Open("vm:module/3", PRL_ACCESS_WRITE);
    prl_channel r1 = Open("vm:module/3", PRL_ACCESS_READ), r2 = Open("vm:module/3", PRL_ACCESS_READ);
    const Bytes request = Request(0x89);
    ASSERT_EQ(prl_dev_write(w, request.data()), PRL_IO_OK);
    EXPECT_EQ(Read(r1), -1);
    EXPECT_EQ(Read(r2), 0x8901);
    EXPECT_EQ(Read(r1), 0x8901);
    EXPECT_EQ(Read(r1), -1);
    const vm::Machine machine = vm::Parse(ReadFile(path));
    EXPECT_EQ(machine.modules[2].sent, 2u);
    EXPECT_FALSE(machine.modules[2].late_pending);
}

} // namespace
