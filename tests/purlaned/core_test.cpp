// The core and its module workers on virtual modules: commands reach the
// module and come back as events, pulses end, a change made by another
// program is noticed, modules go and come back, and the stop ends pulses.
// The modules are changed and read behind the core's back with purlane-vm.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "core.hpp"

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

    // Wait (bounded) until @p event has been seen since the last Clear.
    bool WaitFor(const std::string &event, std::chrono::milliseconds bound = 5s)
    {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, bound, [&] { return Seen(event); });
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
    }
    void TearDown() override
    {
        core_.reset();
        std::filesystem::remove_all(dir_);
    }

    void StartCore()
    {
        core_ = std::make_unique<Core>(CoreOptions{100ms, false});
        core_->AddListener(&events_);
        core_->Start();
        ASSERT_TRUE(events_.WaitFor("CORE-A online")) << events_.All();
        ASSERT_TRUE(events_.WaitFor("CORE-B online")) << events_.All();
        // The first states too: a test that clears the events next must not
        // see them come in afterwards as if its commands had caused them.
        for (const char *first : {"CORE-A relay1", "CORE-A relay2", "CORE-B relay1", "CORE-B relay2"})
            ASSERT_TRUE(events_.WaitFor(std::string(first) + " ON") ||
                        events_.Saw(std::string(first) + " OFF"))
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
        return core_->Command(module, relay, RelayCommand{kind, ms});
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
    ASSERT_EQ(Send("CORE-A", 2, K::Pulse, 300), Core::Submit::Queued);
    ASSERT_TRUE(events_.WaitFor("CORE-A relay2 ON"));
    EXPECT_EQ(Relay("CORE-A", 2), "1");
    ASSERT_TRUE(events_.WaitFor("CORE-A relay2 OFF"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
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
