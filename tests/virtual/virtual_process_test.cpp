// The virtual modules shared between processes as real devices are: reports
// of a module reach the read channels of every process, processes take turns
// through the module's exchange lock, and none loses another's change of the
// state file. The other processes are virtual_peer and purlane-vm.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "virtual_backend.h"
#include "virtual_machine.h"
#include "virtual_support.h"

extern char **environ;

namespace {

// A started program; its stdout is a pipe this side reads.
class Process {
public:
    explicit Process(std::vector<std::string> argv)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char *> args;
        for (std::string &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = fdopen(out[0], "r");
    }
    ~Process()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ != nullptr)
            fclose(out_);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // One line of its output, without the line end; empty at its end.
    std::string Line()
    {
        std::array<char, 256> line{};
        if (out_ == nullptr || fgets(line.data(), line.size(), out_) == nullptr)
            return {};
        std::string s = line.data();
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    void Kill() { kill(pid_, SIGKILL); }
    // Exit status, or -1 when it did not exit normally.
    int Wait()
    {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
};

int Peer(const std::string &state, const char *path, unsigned code, int count)
{
    Process p({PURLANE_TEST_PEER, state, path, std::to_string(code), std::to_string(count)});
    return p.Wait();
}

class Processes : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(state_, "serial=A\n[module]\nserial=B\nversion=9\n");
        vm_use_file(state_.c_str());
    }
    void TearDown() override { vm_reset(); }

    // The reply code and first data byte a read gives, or -1.
    static int Read(prl_channel c)
    {
        std::array<unsigned char, PRL_REPORT_SIZE> reply{};
        if (prl_dev_read(c, reply.data()) != PRL_IO_OK)
            return -1;
        return reply[1] << 8 | reply[2];
    }

    TempFolder folder_;
    const std::string state_ = folder_.File("modules.txt");
};

// Another process's exchange: its reply also reaches this process's read
// channel on that module, and nothing reaches the other module's; a late
// reply too, once the other process's read gave up.
TEST_F(Processes, RepliesReachEveryProcess)
{
    prl_channel mine = prl_dev_open("vm:module/2", PRL_ACCESS_READ);
    prl_channel other = prl_dev_open("vm:module", PRL_ACCESS_READ);
    ASSERT_TRUE(mine && other);
    EXPECT_EQ(Peer(state_, "vm:module/2", 0x89, 1), 0);
    EXPECT_EQ(Read(mine), 0x8909);
    EXPECT_EQ(Read(mine), -1);
    EXPECT_EQ(Read(other), -1);

    Process vm({PURLANE_TEST_VM, "--file", state_, "--serial", "B", "fault", "late"});
    ASSERT_EQ(vm.Wait(), 0);
    EXPECT_EQ(Peer(state_, "vm:module/2", 0x89, 1), 2) << "its own read gave up";
    EXPECT_EQ(Read(mine), 0x8909);
    prl_dev_close(mine);
    prl_dev_close(other);
}

// Processes exchanging with one module at once each get their own replies,
// and the module's count of reports sent says no change of the file was lost.
TEST_F(Processes, ConcurrentExchangesTakeTurns)
{
    constexpr int kEach = 25;
    const unsigned codes[] = {0x82, 0x85, 0x88, 0x89};
    std::vector<std::unique_ptr<Process>> peers;
    for (unsigned code : codes)
        peers.push_back(std::make_unique<Process>(std::vector<std::string>{
            PURLANE_TEST_PEER, state_, "vm:module", std::to_string(code), std::to_string(kEach)}));
    for (auto &p : peers)
        EXPECT_EQ(p->Wait(), 0);
    const vm::Machine machine = vm::Parse(ReadFile(state_));
    EXPECT_EQ(machine.modules[0].sent, std::uint64_t{std::size(codes) * kEach});
}

// purlane-vm hold keeps a module's exchange lock from every other process;
// the other module stays free, and a holder that dies gives it back.
TEST_F(Processes, HeldByAnotherProcess)
{
    Process holder({PURLANE_TEST_VM, "--file", state_, "--serial", "B", "hold", "60"});
    ASSERT_EQ(holder.Line(), "held");
    prl_lock b = prl_dev_lock_open("vm:module/2"), a = prl_dev_lock_open("vm:module");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(prl_dev_lock_take(b, 100), PRL_IO_TIMEOUT);
    EXPECT_EQ(prl_dev_lock_take(a, 100), PRL_IO_OK);
    holder.Kill();
    holder.Wait();
    EXPECT_EQ(prl_dev_lock_take(b, 5000), PRL_IO_OK);

    // The holders' shared bytes live in the module's lock file: the next
    // holder finds them, until the module is plugged in anew.
    prl_dev_lock_shared(b)->exchanges = 3;
    prl_dev_lock_give(b);
    prl_lock next = prl_dev_lock_open("vm:module/2");
    ASSERT_EQ(prl_dev_lock_take(next, 100), PRL_IO_OK);
    EXPECT_EQ(prl_dev_lock_shared(next)->exchanges, 3u);
    prl_dev_lock_give(next);
    for (const char *step : {"unplug", "plug"}) {
        Process vm({PURLANE_TEST_VM, "--file", state_, "--serial", "B", step});
        ASSERT_EQ(vm.Wait(), 0);
    }
    ASSERT_EQ(prl_dev_lock_take(next, 100), PRL_IO_OK);
    EXPECT_EQ(prl_dev_lock_shared(next)->exchanges, 0u);
    prl_dev_lock_close(next);
    prl_dev_lock_close(a);
    prl_dev_lock_close(b);
}

// A HID relay board switched in one process is switched for every other:
// purlane-vm's change reaches this process's get-feature, and this process's
// set-feature reaches what purlane-vm shows.
TEST_F(Processes, HidRelaySwitchesReachEveryProcess)
{
    Process add({PURLANE_TEST_VM, "--file", state_, "add", "RLY01", "hid-relay", "8"});
    ASSERT_EQ(add.Line(), "vm:module/3");
    ASSERT_EQ(add.Wait(), 0);
    prl_channel board = prl_dev_open("vm:module/3", PRL_ACCESS_FEATURE);
    ASSERT_NE(board, nullptr);
    Process set({PURLANE_TEST_VM, "--file", state_, "--serial", "RLY01", "set", "relay7", "1"});
    ASSERT_EQ(set.Wait(), 0);
    std::array<unsigned char, VM_FEATURE_SIZE> got{};
    ASSERT_EQ(prl_dev_get_feature(board, got.data(), got.size()), PRL_IO_OK);
    EXPECT_EQ(got[8], 0x40);

    const std::array<unsigned char, VM_FEATURE_SIZE> on{0, 0xFF, 2};
    ASSERT_EQ(prl_dev_set_feature(board, on.data(), on.size()), PRL_IO_OK);
    Process show({PURLANE_TEST_VM, "--file", state_, "--serial", "RLY01", "show"});
    std::vector<std::string> lines;
    for (std::string line = show.Line(); !line.empty(); line = show.Line())
        lines.push_back(line);
    EXPECT_EQ(show.Wait(), 0);
    for (const char *want : {"relay2=1", "relay7=1", "relay1=0", "kind=hid-relay", "relays=8"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    prl_dev_close(board);
}

} // namespace
