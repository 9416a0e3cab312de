// The core and its module workers on virtual modules: commands reach the
// module and come back as events, pulses end, a change made by another
// program is noticed, modules go and come back, and the stop ends pulses.
// The modules are changed and read behind the core's back with purlane-vm.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "core.hpp"
#include "log.hpp"

using namespace purlaned;
using namespace std::chrono_literals;
using K = RelayCommand::Kind;

namespace {

// Records the core's events and lets a test wait for one.
class Recorder final : public Listener {
public:
    void ModuleDescribed(const ModuleFacts &m) override { Add("described " + m.name); }
    void Availability(const std::string &m, bool online) override
    {
        Add(m + (online ? " online" : " offline"));
    }
    void RelayState(const std::string &m, unsigned relay, bool on) override
    {
        Add(m + " relay" + std::to_string(relay) + (on ? " ON" : " OFF"));
    }
    void ModuleForgotten(const std::string &m) override { Add("forgotten " + m); }

    // Wait (bounded) until @p event has been seen since the last Clear.
    bool WaitFor(const std::string &event, std::chrono::milliseconds bound = 5s)
    {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, bound, [&] { return Seen(event); });
    }
    // Either of two events.
    bool WaitFor(const std::string &one, const std::string &other, std::chrono::milliseconds bound = 5s)
    {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, bound, [&] { return Seen(one) || Seen(other); });
    }
    bool Saw(const std::string &event)
    {
        std::lock_guard lk(mu_);
        return Seen(event);
    }
    void Clear()
    {
        std::lock_guard lk(mu_);
        events_.clear();
    }
    std::string All()
    {
        std::lock_guard lk(mu_);
        std::string s;
        for (const auto &e : events_)
            s += e + "; ";
        return s;
    }

private:
    bool Seen(const std::string &event) const
    {
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }
    void Add(std::string e)
    {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// The service's log lines, kept for a test to look through.
std::mutex g_log_mu;
std::vector<std::string> g_log;
void KeepLogLine(log::Level, std::string_view text)
{
    std::lock_guard lk(g_log_mu);
    g_log.emplace_back(text);
}
std::vector<std::string> LogLinesWith(const std::string &fragment)
{
    std::lock_guard lk(g_log_mu);
    std::vector<std::string> out;
    for (const std::string &line : g_log)
        if (line.find(fragment) != std::string::npos)
            out.push_back(line);
    return out;
}

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("purlaned-core-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        state_ = (dir_ / "modules.txt").string();
        ::setenv("PURLANE_VIRTUAL_MODULE", state_.c_str(), 1);
        Vm("", "set serial CORE-A");
        Vm("", "add CORE-B");
        {
            std::lock_guard lk(g_log_mu);
            g_log.clear();
        }
        log::SetSinkForTests(KeepLogLine);
    }
    void TearDown() override
    {
        core_.reset();
        log::SetSinkForTests(nullptr);
        std::filesystem::remove_all(dir_);
    }

    void StartCore(std::vector<MaxOnRule> max_on = {})
    {
        core_ = std::make_unique<Core>(CoreOptions{100ms, false, std::move(max_on)});
        core_->AddListener(&events_);
        core_->Start();
        ASSERT_TRUE(events_.WaitFor("CORE-A online")) << events_.All();
        ASSERT_TRUE(events_.WaitFor("CORE-B online")) << events_.All();
        // The first states too: a test that clears the events next must not
        // see them come in afterwards as if its commands had caused them.
        for (const char *first : {"CORE-A relay1", "CORE-A relay2", "CORE-B relay1", "CORE-B relay2"})
            ASSERT_TRUE(events_.WaitFor(std::string(first) + " ON", std::string(first) + " OFF"))
                << first << ": " << events_.All();
    }

    // purlane-vm on this test's state file, for the module with @p serial
    // (none: the first). Returns its output.
    std::string Vm(const std::string &serial, const std::string &args)
    {
        std::string cmd = std::string(PURLANE_VM) + " --file '" + state_ + "'" +
                          (serial.empty() ? "" : " --serial " + serial) + " " + args;
        std::string out;
        FILE *p = ::popen(cmd.c_str(), "r");
        if (!p) {
            ADD_FAILURE() << "cannot run " << cmd;
            return out;
        }
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        int status = ::pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << "\n" << out;
        return out;
    }

    // A relay of a module as the module itself has it: "0" or "1".
    std::string Relay(const std::string &serial, unsigned relay)
    {
        std::string out = Vm(serial, "show");
        std::string key = "relay" + std::to_string(relay) + "=";
        std::size_t at = out.find(key);
        return at == std::string::npos ? "?" : out.substr(at + key.size(), 1);
    }

    Core::Submit Send(const std::string &module, unsigned relay, K kind, std::uint32_t ms = 0)
    {
        return core_->Command(module, relay, RelayCommand{kind, ms}, "the test");
    }

    std::filesystem::path dir_;
    std::string state_;
    Recorder events_;
    std::unique_ptr<Core> core_;
};

} // namespace

TEST_F(CoreTest, StartsWithEveryModuleAndItsRelays)
{
    Vm("CORE-B", "set relay2 1");
    StartCore();
    EXPECT_TRUE(events_.Saw("described CORE-A"));
    // The relays follow their module's "online".
    EXPECT_TRUE(events_.WaitFor("CORE-A relay1 OFF"));
    EXPECT_TRUE(events_.WaitFor("CORE-A relay2 OFF"));
    EXPECT_TRUE(events_.WaitFor("CORE-B relay1 OFF"));
    EXPECT_TRUE(events_.WaitFor("CORE-B relay2 ON"));
    int visited = 0;
    core_->VisitModules([&](const ModuleView &v) {
        ++visited;
        EXPECT_TRUE(v.online);
        EXPECT_TRUE(v.facts.serial_named);
        EXPECT_EQ(v.relays[1], v.facts.name == "CORE-B");
    });
    EXPECT_EQ(visited, 2);
}

TEST_F(CoreTest, CommandsReachTheirModuleAndComeBack)
{
    StartCore();
    struct Step {
        const char *module;
        unsigned relay;
        K kind;
        const char *event, *state;
    };
    const Step steps[] = {
        {"CORE-A", 1, K::On, "CORE-A relay1 ON", "1"},   {"CORE-A", 1, K::Off, "CORE-A relay1 OFF", "0"},
        {"CORE-B", 2, K::Toggle, "CORE-B relay2 ON", "1"}, {"CORE-B", 2, K::Toggle, "CORE-B relay2 OFF", "0"},
        {"CORE-B", 1, K::On, "CORE-B relay1 ON", "1"},
    };
    for (const Step &s : steps) {
        events_.Clear();
        ASSERT_EQ(Send(s.module, s.relay, s.kind), Core::Submit::Queued);
        ASSERT_TRUE(events_.WaitFor(s.event)) << s.event << ": " << events_.All();
        EXPECT_EQ(Relay(s.module, s.relay), s.state) << s.event;
    }
    EXPECT_EQ(Relay("CORE-A", 2), "0"); // nothing else moved
}

TEST_F(CoreTest, RefusedCommands)
{
    StartCore();
    EXPECT_EQ(Send("NOPE", 1, K::On), Core::Submit::UnknownModule);
    EXPECT_EQ(Send("CORE-A", 0, K::On), Core::Submit::UnknownRelay);
    EXPECT_EQ(Send("CORE-A", 3, K::On), Core::Submit::UnknownRelay);
    Vm("CORE-A", "unplug");
    ASSERT_TRUE(events_.WaitFor("CORE-A offline"));
    // Its worker may see it gone before the next listing does; commands
    // queued until then fail on the module. Either way nothing switches.
    auto until = std::chrono::steady_clock::now() + 5s;
    Core::Submit got;
    while ((got = Send("CORE-A", 1, K::On)) == Core::Submit::Queued && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(got, Core::Submit::Unplugged);
    Vm("CORE-A", "plug");
    EXPECT_EQ(Relay("CORE-A", 1), "0");
}

TEST_F(CoreTest, PulseEndsAfterItsTime)
{
    StartCore();
    events_.Clear();
    auto start = std::chrono::steady_clock::now();
    // Long enough that purlane-vm, started on a busy machine, still finds
    // the relay on.
    ASSERT_EQ(Send("CORE-A", 2, K::Pulse, 1500), Core::Submit::Queued);
    ASSERT_TRUE(events_.WaitFor("CORE-A relay2 ON"));
    EXPECT_EQ(Relay("CORE-A", 2), "1");
    ASSERT_TRUE(events_.WaitFor("CORE-A relay2 OFF"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(Relay("CORE-A", 2), "0");
}

TEST_F(CoreTest, LaterCommandReplacesAPendingPulse)
{
    StartCore();
    // A set ends the pulse's plan: the relay stays ON past it.
    ASSERT_EQ(Send("CORE-A", 1, K::Pulse, 200), Core::Submit::Queued);
    ASSERT_EQ(Send("CORE-A", 1, K::On), Core::Submit::Queued);
    // A shorter pulse replaces a long one on the other relay.
    ASSERT_EQ(Send("CORE-B", 1, K::Pulse, 3600000), Core::Submit::Queued);
    ASSERT_EQ(Send("CORE-B", 1, K::Pulse, 100), Core::Submit::Queued);
    events_.Clear();
    ASSERT_TRUE(events_.WaitFor("CORE-B relay1 OFF"));
    std::this_thread::sleep_for(400ms); // past the first pulse's end
    EXPECT_FALSE(events_.Saw("CORE-A relay1 OFF")) << events_.All();
    EXPECT_EQ(Relay("CORE-A", 1), "1");
    EXPECT_EQ(Relay("CORE-B", 1), "0");
}

TEST_F(CoreTest, NoticesASwitchBehindItsBack)
{
    StartCore();
    events_.Clear();
    Vm("CORE-B", "set relay1 1");
    EXPECT_TRUE(events_.WaitFor("CORE-B relay1 ON")) << events_.All();
    EXPECT_FALSE(events_.Saw("CORE-A relay1 ON"));
}

TEST_F(CoreTest, ModuleUnpluggedAndBack)
{
    StartCore();
    events_.Clear();
    Vm("CORE-A", "unplug");
    ASSERT_TRUE(events_.WaitFor("CORE-A offline")) << events_.All();
    Vm("CORE-A", "set relay1 1"); // changed while away
    Vm("CORE-A", "plug");
    ASSERT_TRUE(events_.WaitFor("CORE-A online")) << events_.All();
    // Both states again, the changed one as it now is.
    EXPECT_TRUE(events_.WaitFor("CORE-A relay1 ON"));
    EXPECT_TRUE(events_.WaitFor("CORE-A relay2 OFF"));
    // The other module carried on.
    EXPECT_FALSE(events_.Saw("CORE-B offline"));
    ASSERT_EQ(Send("CORE-B", 2, K::On), Core::Submit::Queued);
    EXPECT_TRUE(events_.WaitFor("CORE-B relay2 ON"));
}

TEST_F(CoreTest, SilentModuleGoesOfflineAndBack)
{
    StartCore();
    events_.Clear();
    Vm("CORE-B", "fault silent");
    ASSERT_TRUE(events_.WaitFor("CORE-B offline", 10s)) << events_.All();
    // Commands to the other module are not held up meanwhile.
    ASSERT_EQ(Send("CORE-A", 1, K::On), Core::Submit::Queued);
    EXPECT_TRUE(events_.WaitFor("CORE-A relay1 ON", 500ms)) << events_.All();
    // The library leaves a module that lost several replies alone until it
    // is plugged in anew; then it is back.
    Vm("CORE-B", "fault none");
    Vm("CORE-B", "unplug");
    Vm("CORE-B", "plug");
    EXPECT_TRUE(events_.WaitFor("CORE-B online", 10s)) << events_.All();
}

TEST_F(CoreTest, NewModuleIsBridgedWhilePolling)
{
    StartCore();
    Vm("", "add CORE-C");
    ASSERT_TRUE(events_.WaitFor("described CORE-C")) << events_.All();
    ASSERT_TRUE(events_.WaitFor("CORE-C online")) << events_.All();
    ASSERT_EQ(Send("CORE-C", 2, K::On), Core::Submit::Queued);
    ASSERT_TRUE(events_.WaitFor("CORE-C relay2 ON"));
    EXPECT_EQ(Relay("CORE-C", 2), "1");
}

TEST_F(CoreTest, StopEndsPendingPulsesEarly)
{
    StartCore();
    ASSERT_EQ(Send("CORE-A", 1, K::Pulse, 3600000), Core::Submit::Queued);
    ASSERT_EQ(Send("CORE-B", 2, K::On), Core::Submit::Queued);
    ASSERT_TRUE(events_.WaitFor("CORE-A relay1 ON"));
    ASSERT_TRUE(events_.WaitFor("CORE-B relay2 ON"));
    events_.Clear();
    core_->Stop();
    EXPECT_TRUE(events_.Saw("CORE-A relay1 OFF"));
    EXPECT_TRUE(events_.Saw("CORE-A offline"));
    EXPECT_TRUE(events_.Saw("CORE-B offline"));
    EXPECT_EQ(Relay("CORE-A", 1), "0");
    EXPECT_EQ(Relay("CORE-B", 2), "1"); // a plain ON stays ON
}

// purlane-vm holding a module's exchange lock, as another program in the
// middle of an exchange does, from "held" on until it is destroyed.
class Holder {
public:
    Holder(const std::string &state, const std::string &serial)
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execl(PURLANE_VM, PURLANE_VM, "--file", state.c_str(), "--serial", serial.c_str(), "hold", "30",
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        FILE *f = ::fdopen(out[0], "r");
        char line[32] = {};
        held_ = f && std::fgets(line, sizeof line, f) && std::string(line) == "held\n";
        if (f)
            std::fclose(f);
    }
    ~Holder() { Release(); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    bool Held() const { return held_; }
    void Release()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// A relay switched on for a time ends off, whatever fails in between.
TEST_F(CoreTest, PulseEndSurvivesAFailedLaterCommand)
{
    StartCore();
    events_.Clear();
    ASSERT_EQ(Send("CORE-A", 1, K::Pulse, 2000), Core::Submit::Queued);
    ASSERT_TRUE(events_.WaitFor("CORE-A relay1 ON")) << events_.All();
    // Another program holds the module: a shorter pulse fails as busy (the
    // library waits its bound, 2.5 s, for a turn), and the first pulse's end
    // passes meanwhile.
    Holder hold(state_, "CORE-A");
    ASSERT_TRUE(hold.Held());
    ASSERT_FALSE(events_.Saw("CORE-A relay1 OFF")) << "the pulse ended before the module was held";
    auto ticket = std::make_shared<CommandTicket>();
    ASSERT_EQ(core_->Command("CORE-A", 1, RelayCommand{K::Pulse, 200}, "the test", ticket), Core::Submit::Queued);
    std::optional<Outcome> outcome = ticket->Wait(std::chrono::steady_clock::now() + 5s, 10s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, Outcome::Status::Busy) << outcome->error;
    EXPECT_FALSE(events_.Saw("CORE-A relay1 OFF"));
    EXPECT_EQ(Relay("CORE-A", 1), "1");
    // The switch-off failed too, and is tried again until the module is free.
    hold.Release();
    EXPECT_TRUE(events_.WaitFor("CORE-A relay1 OFF", 10s)) << events_.All();
    EXPECT_EQ(Relay("CORE-A", 1), "0");
}

TEST_F(CoreTest, FailedSwitchOffIsRetriedWithAGrowingDelay)
{
    StartCore();
    events_.Clear();
    // Long enough for the fault to be in place before the end, busy as the
    // machine may be.
    ASSERT_EQ(Send("CORE-B", 2, K::Pulse, 2000), Core::Submit::Queued);
    ASSERT_TRUE(events_.WaitFor("CORE-B relay2 ON")) << events_.All();
    Vm("CORE-B", "fault fail-write");
    ASSERT_FALSE(events_.Saw("CORE-B relay2 OFF")) << "the pulse ended before the fault was set";
    // Three failed tries: 0.25, 0.5 and 1 s apart.
    auto until = std::chrono::steady_clock::now() + 10s;
    until += 2s;
    while (LogLinesWith("relay 2 is still ON").size() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    std::vector<std::string> tries = LogLinesWith("relay 2 is still ON");
    ASSERT_GE(tries.size(), 3u);
    EXPECT_NE(tries[0].find("trying again in 0.25 s"), std::string::npos) << tries[0];
    EXPECT_NE(tries[1].find("trying again in 0.5 s"), std::string::npos) << tries[1];
    EXPECT_NE(tries[2].find("trying again in 1 s"), std::string::npos) << tries[2];
    EXPECT_EQ(Relay("CORE-B", 2), "1");
    Vm("CORE-B", "fault none");
    EXPECT_TRUE(events_.WaitFor("CORE-B relay2 OFF", 10s)) << events_.All();
    EXPECT_EQ(Relay("CORE-B", 2), "0");
}

TEST_F(CoreTest, ModuleBackAfterItsPulseEndIsSwitchedOff)
{
    StartCore();
    events_.Clear();
    auto end = std::chrono::steady_clock::now() + 2s;
    ASSERT_EQ(Send("CORE-A", 2, K::Pulse, 2000), Core::Submit::Queued);
    ASSERT_TRUE(events_.WaitFor("CORE-A relay2 ON")) << events_.All();
    // Gone while its end passes: nothing is tried meanwhile.
    Vm("CORE-A", "unplug");
    ASSERT_TRUE(events_.WaitFor("CORE-A offline")) << events_.All();
    ASSERT_FALSE(events_.Saw("CORE-A relay2 OFF")) << "the pulse ended before the module went";
    std::this_thread::sleep_until(end + 300ms);
    EXPECT_EQ(Relay("CORE-A", 2), "1");
    events_.Clear();
    auto back = std::chrono::steady_clock::now();
    Vm("CORE-A", "plug");
    ASSERT_TRUE(events_.WaitFor("CORE-A relay2 OFF")) << events_.All();
    EXPECT_LT(std::chrono::steady_clock::now() - back, 2s);
    EXPECT_EQ(Relay("CORE-A", 2), "0");

    // Failing until it went: back, it is switched off at once, not after
    // the delay the failures had grown to (4 s after the fifth).
    events_.Clear();
    ASSERT_EQ(Send("CORE-A", 1, K::Pulse, 2000), Core::Submit::Queued);
    ASSERT_TRUE(events_.WaitFor("CORE-A relay1 ON")) << events_.All();
    Vm("CORE-A", "fault fail-write");
    ASSERT_FALSE(events_.Saw("CORE-A relay1 OFF")) << "the pulse ended before the fault was set";
    auto until = std::chrono::steady_clock::now() + 15s;
    while (LogLinesWith("relay 1 is still ON").size() < 5 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(LogLinesWith("relay 1 is still ON").size(), 5u);
    Vm("CORE-A", "unplug");
    until = std::chrono::steady_clock::now() + 5s;
    while (LogLinesWith("module CORE-A unplugged").size() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(LogLinesWith("module CORE-A unplugged").size(), 2u);
    Vm("CORE-A", "fault none");
    events_.Clear();
    back = std::chrono::steady_clock::now();
    Vm("CORE-A", "plug");
    ASSERT_TRUE(events_.WaitFor("CORE-A relay1 OFF")) << events_.All();
    EXPECT_LT(std::chrono::steady_clock::now() - back, 2s);
    EXPECT_EQ(Relay("CORE-A", 1), "0");
}

TEST_F(CoreTest, MaximumOnTime)
{
    // CORE-A relay 1 at most 0.3 s, CORE-A relay 2 0.2 s; CORE-B unlimited
    // but its relay 2 (the module's own rule wins over every module's).
    StartCore({{"*", 0, 300ms}, {"CORE-B", 0, 3600s}, {"CORE-A", 2, 200ms}, {"CORE-B", 2, 400ms}});
    struct Case {
        const char *module;
        unsigned relay;
        K kind;
        std::uint32_t ms;
        std::chrono::milliseconds off_after; // 0: stays on
    };
    const Case cases[] = {
        {"CORE-A", 1, K::On, 0, 300ms},      // a plain ON
        {"CORE-A", 2, K::Toggle, 0, 200ms},  // TOGGLE to ON
        {"CORE-A", 1, K::Pulse, 5000, 300ms}, // a longer pulse is cut
        {"CORE-B", 2, K::On, 0, 400ms},
        {"CORE-B", 1, K::On, 0, 0ms},
    };
    for (const Case &c : cases) {
        std::string name = std::string(c.module) + " relay" + std::to_string(c.relay);
        events_.Clear();
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Send(c.module, c.relay, c.kind, c.ms), Core::Submit::Queued);
        ASSERT_TRUE(events_.WaitFor(name + " ON")) << events_.All();
        if (c.off_after == 0ms) {
            EXPECT_FALSE(events_.WaitFor(name + " OFF", 700ms)) << name;
            continue;
        }
        ASSERT_TRUE(events_.WaitFor(name + " OFF")) << name << ": " << events_.All();
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.off_after) << name;
        EXPECT_EQ(Relay(c.module, c.relay), "0") << name;
    }
    EXPECT_FALSE(LogLinesWith("relay 1 OFF, maximum on-time of 0.3 s reached").empty());
    // Switched on by another program: the limit holds all the same.
    events_.Clear();
    Vm("CORE-A", "set relay2 1");
    ASSERT_TRUE(events_.WaitFor("CORE-A relay2 ON")) << events_.All();
    EXPECT_TRUE(events_.WaitFor("CORE-A relay2 OFF")) << events_.All();
    EXPECT_EQ(Relay("CORE-A", 2), "0");
    // The stop brings a pending limit forward, as it does a pulse's end.
    EXPECT_EQ(Relay("CORE-B", 1), "1");
    core_->Stop();
    EXPECT_EQ(Relay("CORE-B", 1), "0");
}

TEST_F(CoreTest, EachSwitchIsLoggedWithWhoAskedForIt)
{
    StartCore();
    events_.Clear();
    ASSERT_EQ(Send("CORE-B", 1, K::Pulse, 100), Core::Submit::Queued);
    ASSERT_TRUE(events_.WaitFor("CORE-B relay1 OFF")) << events_.All();
    EXPECT_EQ(LogLinesWith("module CORE-B: relay 1 ON for 100 ms, asked by the test").size(), 1u);
    EXPECT_EQ(LogLinesWith("module CORE-B: relay 1 OFF, pulse ended").size(), 1u);
}

TEST_F(CoreTest, AModuleChangingItsSerialNumberKeepsFewNames)
{
    StartCore();
    // The first module (at vm:module) takes a new serial number again and
    // again: its old names are forgotten, four at most kept for its path.
    for (int i = 0; i < 8; ++i) {
        std::string serial = "SHIFT-" + std::to_string(i);
        Vm("", "set serial " + serial);
        ASSERT_TRUE(events_.WaitFor(serial + " online")) << events_.All();
    }
    EXPECT_TRUE(events_.Saw("forgotten CORE-A")) << events_.All();
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(events_.Saw("forgotten SHIFT-" + std::to_string(i))) << i << ": " << events_.All();
    std::vector<std::string> names;
    core_->VisitModules([&](const ModuleView &v) { names.push_back(v.facts.name); });
    EXPECT_EQ(names, (std::vector<std::string>{"CORE-B", "SHIFT-4", "SHIFT-5", "SHIFT-6", "SHIFT-7"}));
    EXPECT_EQ(Send("SHIFT-0", 1, K::On), Core::Submit::UnknownModule);
    ASSERT_EQ(Send("SHIFT-7", 1, K::On), Core::Submit::Queued);
    EXPECT_TRUE(events_.WaitFor("SHIFT-7 relay1 ON")) << events_.All();
}

// HID relay boards of four and eight relays beside the modules: every relay
// read and switched, none past each board's count, and a maximum on-time
// holding for relay 8 (switched on before the service started).
TEST_F(CoreTest, BoardsOfFourAndEightRelays)
{
    Vm("", "add HR004 hid-relay 4");
    Vm("", "add HR008 hid-relay 8");
    Vm("HR008", "set relay8 1");
    Vm("HR004", "set relay3 1");
    StartCore({{"HR008", 8, 300ms}});
    ASSERT_TRUE(events_.WaitFor("HR004 online")) << events_.All();
    ASSERT_TRUE(events_.WaitFor("HR008 online")) << events_.All();
    EXPECT_TRUE(events_.WaitFor("HR004 relay3 ON")) << events_.All();
    EXPECT_TRUE(events_.WaitFor("HR004 relay4 OFF")) << events_.All();
    EXPECT_TRUE(events_.WaitFor("HR008 relay8 ON")) << events_.All();
    EXPECT_TRUE(events_.WaitFor("HR008 relay8 OFF")) << events_.All();
    EXPECT_EQ(Relay("HR008", 8), "0");
    EXPECT_EQ(LogLinesWith("HR008: relay 8 OFF, maximum on-time").size(), 1u);
    EXPECT_EQ(core_->Relays("HR004"), 4u);
    EXPECT_EQ(core_->Relays("HR008"), 8u);
    EXPECT_EQ(core_->Relays("CORE-A"), 2u);
    EXPECT_EQ(core_->Relays("NONE"), 0u);

    EXPECT_EQ(Send("HR004", 5, K::On), Core::Submit::UnknownRelay);
    EXPECT_EQ(Send("HR008", 9, K::On), Core::Submit::UnknownRelay);
    EXPECT_EQ(Send("CORE-A", 3, K::On), Core::Submit::UnknownRelay);
    events_.Clear();
    EXPECT_EQ(Send("HR004", 4, K::On), Core::Submit::Queued);
    EXPECT_EQ(Send("HR008", 7, K::Toggle), Core::Submit::Queued);
    EXPECT_TRUE(events_.WaitFor("HR004 relay4 ON")) << events_.All();
    EXPECT_TRUE(events_.WaitFor("HR008 relay7 ON")) << events_.All();
    EXPECT_EQ(Relay("HR004", 4), "1");
    EXPECT_EQ(Relay("HR008", 7), "1");
    EXPECT_EQ(Relay("HR004", 3), "1");

    // What the front doors see: each board's own count of relays, read.
    core_->VisitModules([&](const ModuleView &v) {
        if (v.facts.name != "HR008")
            return;
        EXPECT_EQ(v.facts.kind, PRL_KIND_HID_RELAY);
        EXPECT_EQ(v.facts.relays, 8u);
        for (unsigned i = 0; i < 8; ++i)
            EXPECT_TRUE(v.relays[i].has_value()) << i + 1;
    });
}
