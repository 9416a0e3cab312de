// The state file: files of one module as they were always written, several
// modules, and writers that run at the same time.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "virtual_machine.h"
#include "virtual_support.h"

namespace {

std::string Serial(const vm_module &m)
{
    return std::string(reinterpret_cast<const char *>(m.serial), m.serial_length);
}

struct OldFile {
    const char *what;
    const char *text;
    unsigned plugged, relay1, relay2, version;
    const char *serial;
    int serial_count;
    vm_fault fault;
    uint32_t others, generation;
};

void PrintTo(const OldFile &f, std::ostream *os) { *os << f.what; }

const OldFile kOldFiles[] = {
    {"empty: out of the box", "", 1, 0, 0, 1, "VM-0001", -1, VM_FAULT_NONE, 0, 0},
    {"as purlane-vm wrote it",
     "plugged=0\nrelay1=1\nrelay2=1\nversion=200\nserial=SN 42/x\nserial-count=99\nfault=late\n"
     "others=3\ngeneration=5\n",
     0, 1, 1, 200, "SN 42/x", 99, VM_FAULT_LATE, 3, 5},
    {"CR LF, any order, comments, unknown keys and bad values ignored",
     "# a comment\r\nversion=300\r\nserial=AB\r\nrelay1=x\r\nbogus=1\r\nfault=nonsense\r\nrelay2=1\r\n", 1,
     0, 1, 1, "AB", -1, VM_FAULT_NONE, 0, 0},
    {"the serial number is the rest of the line, cut to 62 bytes",
     "serial=A=B \x01\xff" "0123456789012345678901234567890123456789012345678901234567890123\n", 1, 0, 0,
     1, "A=B \x01\xff" "01234567890123456789012345678901234567890123456789012345", -1, VM_FAULT_NONE, 0, 0},
};

class OldFiles : public ::testing::TestWithParam<OldFile> {};

// A file without "[module]" is one module, read as it always was, numbered 1.
TEST_P(OldFiles, ReadAsOneModule)
{
    const OldFile &f = GetParam();
    TempFolder folder;
    const std::string path = folder.File("module.txt");
    WriteFile(path, f.text);
    vm_module m;
    ASSERT_EQ(vm_file_load(path.c_str(), &m), 1);
    EXPECT_EQ(m.plugged, f.plugged);
    EXPECT_EQ(m.relay[0], f.relay1);
    EXPECT_EQ(m.relay[1], f.relay2);
    EXPECT_EQ(m.version, f.version);
    EXPECT_EQ(Serial(m), f.serial);
    EXPECT_EQ(m.serial_count, f.serial_count);
    EXPECT_EQ(m.fault, f.fault);
    EXPECT_EQ(m.others, f.others);
    EXPECT_EQ(m.generation, f.generation);
    EXPECT_EQ(m.kind, VM_KIND_PURLANE) << "a file without kinds holds modules";
    EXPECT_EQ(m.relays, 2u);
    const vm::Machine machine = vm::Parse(f.text);
    ASSERT_EQ(machine.modules.size(), 1u);
    EXPECT_EQ(machine.modules[0].id, 1u);
}

INSTANTIATE_TEST_SUITE_P(StateFile, OldFiles, ::testing::ValuesIn(kOldFiles));

// Several modules: settings, numbers, the reports each sent (the last
// VM_KEPT_REPORTS of them) and a late reply all come back as written; a
// machine of one module is written as before.
TEST(StateFile, SeveralModulesComeBackAsWritten)
{
    vm::Machine machine;
    machine.modules.emplace_back(1);
    machine.modules.emplace_back(3); // module 2 was removed
    machine.modules.emplace_back(4);
    vm::Module &a = machine.modules[0], &b = machine.modules[1], &c = machine.modules[2];
    a.state.others = 2;
    a.state.relay[1] = 1;
    b.state.plugged = 0;
    b.state.generation = 7;
    b.state.fault = VM_FAULT_EXCLUSIVE;
    b.state.serial_count = 200;
    for (int i = 1; i <= 11; i++) {
        vm::Report r{};
        r[1] = 0x89;
        r[2] = static_cast<unsigned char>(i);
        r[64] = 0xFE;
        c.Send(r);
    }
    c.late_pending = true;
    c.late[1] = 0x85;
    vm_module_set_serial(&c.state, "third");

    const vm::Machine back = vm::Parse(vm::Format(machine));
    ASSERT_EQ(back.modules.size(), 3u);
    for (std::size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const vm::Module &want = machine.modules[i], &got = back.modules[i];
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(Serial(got.state), Serial(want.state));
        EXPECT_EQ(got.state.plugged, want.state.plugged);
        EXPECT_EQ(got.state.relay[1], want.state.relay[1]);
        EXPECT_EQ(got.state.generation, want.state.generation);
        EXPECT_EQ(got.state.fault, want.state.fault);
        EXPECT_EQ(got.state.serial_count, want.state.serial_count);
        EXPECT_EQ(got.sent, want.sent);
        EXPECT_EQ(got.late_pending, want.late_pending);
        EXPECT_EQ(got.late, want.late);
    }
    EXPECT_EQ(back.modules[0].state.others, 2u);
    const vm::Module &third = back.modules[2];
    EXPECT_EQ(third.Sent(3), nullptr) << "only the last reports are kept";
    for (std::uint64_t n = 4; n <= 11; n++) {
        ASSERT_NE(third.Sent(n), nullptr) << n;
        EXPECT_EQ(*third.Sent(n), *c.Sent(n)) << n;
    }

    vm::Machine one;
    one.modules.emplace_back(1);
    const std::string text = vm::Format(one);
    EXPECT_EQ(text, "plugged=1\nrelay1=0\nrelay2=0\nversion=1\nserial=VM-0001\nfault=none\nothers=0\n"
                    "generation=0\n");
}

// Every module gets a number of its own: a written one where it is unique,
// else its position where that is free, else one above the highest.
TEST(StateFile, NumbersAreUnique)
{
    const vm::Machine m = vm::Parse("serial=A\n[module]\nid=1\nserial=B\n[module]\nserial=C\n"
                                    "[module]\nid=3\nserial=D\n");
    ASSERT_EQ(m.modules.size(), 4u);
    EXPECT_EQ(m.modules[0].id, 4u); // position 1 is B's
    EXPECT_EQ(m.modules[1].id, 1u);
    EXPECT_EQ(m.modules[2].id, 5u); // position 3 is D's
    EXPECT_EQ(m.modules[3].id, 3u);
}

// The C functions see the first module and leave the others as they are.
TEST(StateFile, SavingTheFirstModuleKeepsTheOthers)
{
    TempFolder folder;
    const std::string path = folder.File("module.txt");
    WriteFile(path, "serial=A\n[module]\nserial=B\nversion=9\nsent=1\nreport=1 " + std::string(130, '7') + "\n");
    vm_module m;
    ASSERT_EQ(vm_file_load(path.c_str(), &m), 1);
    EXPECT_EQ(Serial(m), "A");
    m.relay[0] = 1;
    ASSERT_EQ(vm_file_save(path.c_str(), &m), 1);

    const vm::Machine back = vm::Parse(ReadFile(path));
    ASSERT_EQ(back.modules.size(), 2u);
    EXPECT_EQ(back.modules[0].state.relay[0], 1);
    EXPECT_EQ(Serial(back.modules[1].state), "B");
    EXPECT_EQ(back.modules[1].state.version, 9);
    ASSERT_NE(back.modules[1].Sent(1), nullptr);
    EXPECT_EQ((*back.modules[1].Sent(1))[0], 0x77);
}

// Read-modify-write by several writers at once, each with its own lock
// object as separate processes have: no update is lost.
TEST(StateFile, ConcurrentWritersLoseNothing)
{
    TempFolder folder;
    const std::string path = folder.File("module.txt");
    constexpr int kWriters = 4, kEach = 50;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++)
        writers.emplace_back([&] {
            for (int i = 0; i < kEach; i++) {
                vm::StateFile file(path);
                file.machine().modules.front().Send(vm::Report{});
                EXPECT_TRUE(file.Save());
            }
        });
    for (std::thread &t : writers)
        t.join();
    EXPECT_EQ(vm::Parse(ReadFile(path)).modules.front().sent, std::uint64_t{kWriters * kEach});
}

TEST(StateFile, LockExcludesOtherHoldersUntilReleased)
{
    TempFolder folder;
    const std::string path = folder.File("x.lock");
    vm::FileLock a, b;
    ASSERT_EQ(a.Take(path), vm::FileLock::Result::Taken);
    EXPECT_EQ(b.TryFor(path, 20), vm::FileLock::Result::Busy);
    vm::FileLock moved = std::move(a);
    EXPECT_EQ(b.TryFor(path, 0), vm::FileLock::Result::Busy) << "a moved lock stays held";
    moved.Release();
    EXPECT_EQ(b.TryFor(path, 0), vm::FileLock::Result::Taken);
    EXPECT_EQ(b.TryFor(folder.File("no/such/folder.lock"), 0), vm::FileLock::Result::Failed);
}

} // namespace
