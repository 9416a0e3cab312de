// The module API against several virtual modules: listing, opening by path,
// serial number or first, a result code for every failure reached by a real
// cause, and replies that never reach the wrong caller.
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "fixture.h"
#include "purlane.hpp"

namespace {

using purlane::Errc;
using purlane::Module;

class Modules : public ::testing::Test {
protected:
    void SetUp() override
    {
        FreshLibrary();
        vm_set_modules(2);
    }
    void TearDown() override
    {
        EXPECT_EQ(vm_get_record()->bad_channel_uses, 0u);
    }
    static vm_module &At(int i) { return *vm_device(i); }
    static Module Open(const char *serial)
    {
        std::error_code ec;
        Module m = Module::OpenSerial(std::string_view(serial), ec);
        EXPECT_FALSE(ec) << serial << ": " << ec.message();
        return m;
    }
};

TEST_F(Modules, ListsEveryModuleWithItsIdentityOrTheReason)
{
    vm_set_modules(3);
    At(1).version = 5;
    At(2).fault = VM_FAULT_BAD_SIGNATURE;
    std::error_code ec;
    const std::vector<purlane::ModuleInfo> list = purlane::ListModules(ec);
    ASSERT_FALSE(ec);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].path, vm_device_path(0));
    EXPECT_EQ(list[0].SerialText(), "VM-0001");
    EXPECT_EQ(list[0].version, 1u);
    EXPECT_TRUE(list[0].identified);
    EXPECT_FALSE(list[0].status);
    EXPECT_EQ(list[1].SerialText(), "VM-0002");
    EXPECT_EQ(list[1].version, 5u);
    EXPECT_EQ(list[2].path, vm_device_path(2));
    EXPECT_FALSE(list[2].identified);
    EXPECT_EQ(list[2].status, Errc::NotIdentified);
    EXPECT_EQ(vm_get_record()->open_channels, 0u) << "listing leaves nothing open";
    EXPECT_EQ(vm_get_record()->open_locks, 0u);

    // A short array: the count of all, only the first entries written.
    prl_module_info one[1];
    size_t count = 0;
    ASSERT_EQ(prl_list_modules(one, 1, &count), PRL_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(one[0].path), vm_device_path(0));
    ASSERT_EQ(prl_list_modules(nullptr, 0, &count), PRL_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(prl_list_modules(nullptr, 1, &count), PRL_E_INVALID_ARGUMENT);
}

TEST_F(Modules, OpensByPathSerialOrFirst)
{
    Module second = Open("VM-0002");
    ASSERT_TRUE(second);
    EXPECT_STREQ(second.Path(), vm_device_path(1));
    ASSERT_FALSE(second.SetRelay(1, true));
    EXPECT_EQ(At(1).relay[0], 1) << "the module asked for";
    EXPECT_EQ(At(0).relay[0], 0) << "not the other one";

    std::error_code ec;
    Module byPath = Module::OpenPath(vm_device_path(0), ec);
    ASSERT_FALSE(ec);
    bool on = true;
    ASSERT_FALSE(byPath.GetRelay(1, on));
    EXPECT_FALSE(on);

    At(0).plugged = 0;
    Module first = Module::OpenFirst(ec);
    ASSERT_FALSE(ec);
    EXPECT_STREQ(first.Path(), vm_device_path(1)) << "the first one present";
    unsigned char serial[PRL_SERIAL_MAX];
    size_t length = 0;
    ASSERT_FALSE(first.Serial(serial, length));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(serial), length), "VM-0002");
}

// Every way an open fails, each by a real cause.
struct OpenRefusal {
    const char *what;
    std::function<void()> setup;
    std::function<std::error_code()> open;
    Errc expected;
};

void PrintTo(const OpenRefusal &r, std::ostream *os) { *os << r.what; }

std::error_code OpenSerial(const char *serial)
{
    std::error_code ec;
    Module::OpenSerial(std::string_view(serial), ec);
    return ec;
}

std::error_code OpenFirst()
{
    std::error_code ec;
    Module::OpenFirst(ec);
    return ec;
}

class OpenRefusals : public Modules, public ::testing::WithParamInterface<OpenRefusal> {};

TEST_P(OpenRefusals, Result)
{
    GetParam().setup();
    EXPECT_EQ(GetParam().open(), GetParam().expected);
    EXPECT_EQ(vm_get_record()->open_channels, 0u) << "a refused open leaves nothing open";
    EXPECT_EQ(vm_get_record()->open_locks, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EachCause, OpenRefusals,
    ::testing::Values(
        OpenRefusal{"UnknownSerial", [] {}, [] { return OpenSerial("VM-0009"); }, Errc::NotFound},
        OpenRefusal{"SameSerialTwice",
                    [] {
                        vm_module_set_serial(vm_device(0), "TWIN");
                        vm_module_set_serial(vm_device(1), "TWIN");
                    },
                    [] { return OpenSerial("TWIN"); }, Errc::Ambiguous},
        OpenRefusal{"NothingPlugged",
                    [] { vm_device(0)->plugged = vm_device(1)->plugged = 0; }, OpenFirst,
                    Errc::NotFound},
        OpenRefusal{"UnknownPath", [] {},
                    [] {
                        std::error_code ec;
                        Module::OpenPath("vm:module/7", ec);
                        return ec;
                    },
                    Errc::NotFound},
        OpenRefusal{"PermissionDenied",
                    [] { vm_device(0)->fault = VM_FAULT_DENY; vm_set_modules(1); }, OpenFirst,
                    Errc::PermissionDenied},
        // The module asked for may be the one that could not be asked.
        OpenRefusal{"SerialBehindADeniedModule", [] { vm_device(1)->fault = VM_FAULT_DENY; },
                    [] { return OpenSerial("VM-0002"); }, Errc::PermissionDenied},
        OpenRefusal{"HeldExclusively",
                    [] { vm_device(0)->fault = VM_FAULT_EXCLUSIVE; vm_set_modules(1); }, OpenFirst,
                    Errc::Busy},
        OpenRefusal{"WrongSignature",
                    [] { vm_device(0)->fault = VM_FAULT_BAD_SIGNATURE; vm_set_modules(1); },
                    OpenFirst, Errc::NotIdentified},
        OpenRefusal{"OtherCodeToIdentify",
                    [] { vm_device(0)->fault = VM_FAULT_OTHER_CODE; vm_set_modules(1); },
                    OpenFirst, Errc::NotIdentified},
        OpenRefusal{"Silent", [] { vm_device(0)->fault = VM_FAULT_SILENT; vm_set_modules(1); },
                    OpenFirst, Errc::Timeout},
        OpenRefusal{"HeldByAnother", [] { vm_hold_lock(0, 1); vm_set_modules(1); }, OpenFirst,
                    Errc::Busy}),
    [](const auto &info) { return std::string(info.param.what); });

// Every way a command on an open module fails, each by a real cause.
TEST_F(Modules, CommandFailures)
{
    struct Row {
        const char *what;
        std::function<void()> cause;
        std::function<std::error_code(Module &)> call;
        Errc expected;
        bool io; // the module was asked at all
    } rows[] = {
        {"Relay0", [] {}, [](Module &m) { return m.SetRelay(0, true); }, Errc::InvalidArgument,
         false},
        {"Relay3", [] {}, [](Module &m) { bool on; return m.GetRelay(3, on); },
         Errc::InvalidArgument, false},
        {"SerialBufferTooSmall", [] {},
         [](Module &m) {
             unsigned char small[4];
             size_t n = 0;
             return m.Serial(small, n);
         },
         Errc::InvalidArgument, true},
        {"Silent", [] { vm_device(0)->fault = VM_FAULT_SILENT; },
         [](Module &m) { return m.SetRelay(1, true); }, Errc::Timeout, true},
        {"OtherCode", [] { vm_device(0)->fault = VM_FAULT_OTHER_CODE; },
         [](Module &m) { unsigned v; return m.Version(v); }, Errc::UnexpectedReply, true},
        {"Garbage", [] { vm_device(0)->fault = VM_FAULT_GARBAGE; },
         [](Module &m) { bool on; return m.GetRelay(2, on); }, Errc::UnexpectedReply, true},
        {"Unplugged", [] { vm_device(0)->plugged = 0; },
         [](Module &m) { return m.SetRelay(2, false); }, Errc::Unplugged, true},
        {"HeldByAnother", [] { vm_hold_lock(0, 1); },
         [](Module &m) { return m.SetRelay(2, false); }, Errc::Busy, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        FreshLibrary();
        vm_set_modules(2);
        Module m = Open("VM-0001");
        ASSERT_TRUE(m);
        row.cause();
        const unsigned writes = vm_get_record()->writes;
        EXPECT_EQ(row.call(m), row.expected);
        EXPECT_EQ(vm_get_record()->writes != writes, row.io);
        EXPECT_EQ(vm_device(1)->relay[0] + vm_device(1)->relay[1], 0) << "the other module untouched";
    }
    EXPECT_EQ(prl_set_relay(nullptr, 1, 1), PRL_E_INVALID_ARGUMENT);
}

TEST_F(Modules, WaitsItsBoundForABusyModule)
{
    Module m = Open("VM-0001");
    vm_hold_lock(0, 1);
    EXPECT_EQ(m.SetRelay(1, true), Errc::Busy);
    EXPECT_EQ(vm_get_record()->last_lock_wait_ms, unsigned{PRL_BUSY_TIMEOUT_MS});
    vm_hold_lock(0, 0);
    EXPECT_FALSE(m.SetRelay(1, true));
}

// Every read channel of a module gets every reply. Two handles on two
// threads each see only their own.
TEST_F(Modules, HandlesOnTwoThreadsNeverTakeEachOthersReplies)
{
    Module a = Open("VM-0001");
    std::error_code ec;
    Module b = Module::OpenPath(vm_device_path(0), ec);
    ASSERT_TRUE(a && b);
    At(0).version = 7;
    int aWrong = 0, bWrong = 0;
    std::thread switching([&] {
        for (int i = 0; i < 2000; i++) {
            bool on = !(i & 1), seen = !on;
            if (a.SetRelay(1, on) || a.GetRelay(1, seen) || seen != on)
                aWrong++;
        }
    });
    std::thread asking([&] {
        for (int i = 0; i < 2000; i++) {
            unsigned v = 0;
            bool on = true;
            if (b.Version(v) || v != 7 || b.GetRelay(2, on) || on)
                bWrong++;
        }
    });
    switching.join();
    asking.join();
    EXPECT_EQ(aWrong, 0);
    EXPECT_EQ(bWrong, 0);
}

// The six functions and a handle on one module: each takes its own replies.
TEST_F(Modules, SixFunctionsAndAHandleShareAModule)
{
    ASSERT_EQ(PRL_Connect(), 1);
    Module m = Open("VM-0001");
    ASSERT_FALSE(m.SetRelay(2, true));
    EXPECT_EQ(PRL_GetVersion(), 1) << "not the handle's reply";
    EXPECT_EQ(PRL_ReadRele(2), RELAY_ON);
    unsigned v = 0;
    ASSERT_FALSE(m.Version(v));
    EXPECT_EQ(PRL_WriteRele(2, 0), 1);
    bool on = true;
    ASSERT_FALSE(m.GetRelay(2, on));
    EXPECT_FALSE(on);
    EXPECT_EQ(PRL_Disconnect(), 1);
}

// A reply that comes so late that the next request went out before it: the
// next exchange catches up first, so no later reply is ever shifted.
TEST_F(Modules, LateReplyAfterTheNextRequestIsNeverTaken)
{
    ASSERT_EQ(PRL_Connect(), 1);
    At(0).fault = VM_FAULT_SILENT;
    EXPECT_EQ(PRL_GetVersion(), 0) << "timed out";
    At(0).fault = VM_FAULT_NONE;
    At(0).version = 9;
    // The silent module's answer to that request arrives right after the
    // next request is written, ahead of the answer to it.
    vm_deliver_on_next_write(0, MakeReport({0, 0x89, 1}).data());
    EXPECT_EQ(PRL_GetVersion(), 9);
    EXPECT_EQ(PRL_ReadRele(1), RELAY_OFF);
    EXPECT_EQ(PRL_GetVersion(), 9);
}

// One handle times out; the reply it left on the way reaches every read
// channel of the module, late. Another handle's next exchange passes it over.
TEST_F(Modules, AnotherHandleCatchesUpForTheOneThatTimedOut)
{
    Module a = Open("VM-0001");
    Module b = Open("VM-0001");
    At(0).fault = VM_FAULT_SILENT;
    unsigned v = 0;
    EXPECT_EQ(a.Version(v), Errc::Timeout);
    At(0).fault = VM_FAULT_NONE;
    At(0).version = 9;
    vm_deliver_on_next_write(0, MakeReport({0, 0x89, 1}).data());
    ASSERT_FALSE(b.Version(v));
    EXPECT_EQ(v, 9u);
    ASSERT_FALSE(a.Version(v));
    EXPECT_EQ(v, 9u);
}

// A module silent through any number of catch-ups is never given up: each
// call sends one catch-up request and waits its bound, and the first call
// after the module answers again works, with no replug.
TEST_F(Modules, SilentSpellEndsWithTheModulesReturn)
{
    Module m = Open("VM-0001");
    At(0).fault = VM_FAULT_SILENT;
    for (int i = 0; i < 9; i++) {
        const unsigned writes = vm_get_record()->writes;
        EXPECT_EQ(m.SetRelay(1, true), Errc::Timeout);
        EXPECT_EQ(vm_get_record()->writes, writes + 1) << "call " << i;
    }
    At(0).fault = VM_FAULT_NONE;
    EXPECT_FALSE(m.SetRelay(1, true));
    EXPECT_EQ(At(0).relay[0], 1);
    bool on = false;
    EXPECT_FALSE(m.GetRelay(1, on));
    EXPECT_TRUE(on);
}

TEST(ResultTexts, EveryCodeHasOne)
{
    for (int code = PRL_OK; code <= PRL_E_NO_MEMORY; code++)
        EXPECT_STRNE(prl_strerror(code), "unknown error") << code;
    EXPECT_STREQ(prl_strerror(99), "unknown error");
    EXPECT_EQ(std::error_code(Errc::Busy).message(), prl_strerror(PRL_E_BUSY));
}

// The names are a promise to the programs that read the tool's JSON, and
// every code needs a text of its own and the same value as its Errc.
TEST(ResultTexts, NamesTextsAndErrcOfEveryCode)
{
    struct Row {
        int code;
        const char *name;
        Errc errc;
    };
    const Row rows[] = {
        {PRL_E_NOT_FOUND, "not-found", Errc::NotFound},
        {PRL_E_PERMISSION, "permission", Errc::PermissionDenied},
        {PRL_E_BUSY, "busy", Errc::Busy},
        {PRL_E_TIMEOUT, "timeout", Errc::Timeout},
        {PRL_E_UNPLUGGED, "unplugged", Errc::Unplugged},
        {PRL_E_UNEXPECTED_REPLY, "unexpected-reply", Errc::UnexpectedReply},
        {PRL_E_NOT_IDENTIFIED, "not-identified", Errc::NotIdentified},
        {PRL_E_INVALID_ARGUMENT, "invalid-argument", Errc::InvalidArgument},
        {PRL_E_AMBIGUOUS, "ambiguous", Errc::Ambiguous},
        {PRL_E_IO, "io", Errc::Io},
        {PRL_E_NO_MEMORY, "no-memory", Errc::NoMemory},
        {PRL_E_NOT_SUPPORTED, "not-supported", Errc::NotSupported},
    };
    EXPECT_STREQ(prl_result_name(PRL_OK), "ok");
    std::set<std::string> texts{prl_strerror(PRL_OK)};
    for (const Row &row : rows) {
        EXPECT_EQ(row.code, static_cast<int>(&row - rows) + 1) << row.name;
        EXPECT_STREQ(prl_result_name(row.code), row.name);
        EXPECT_EQ(static_cast<int>(row.errc), row.code) << row.name;
        EXPECT_EQ(std::error_code(row.errc).message(), prl_strerror(row.code));
        EXPECT_TRUE(texts.insert(prl_strerror(row.code)).second) << row.name;
    }
    EXPECT_STREQ(prl_strerror(PRL_E_NOT_SUPPORTED), "the board has no such command");
    for (int unknown : {-1, 13, 99}) {
        EXPECT_STREQ(prl_result_name(unknown), "unknown") << unknown;
        EXPECT_STREQ(prl_strerror(unknown), "unknown error") << unknown;
    }
}

} // namespace
