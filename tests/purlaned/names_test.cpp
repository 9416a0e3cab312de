// Topic levels, module names from paths, and command topics taken apart.
#include <gtest/gtest.h>

#include "names.hpp"

using namespace purlaned;

TEST(Names, SafeLevelKeepsOnlyLettersDigitsDashUnderscore)
{
    EXPECT_EQ(SafeLevel("VM-0001_a"), "VM-0001_a");
    // Slash, plus, hash, space and dot each become one underscore; slash, plus and hash are the
    // MQTT level separator and wildcards.
    EXPECT_EQ(SafeLevel("a/b+c#d e.f"), "a_b_c_d_e_f");
    // Replacement works per byte, not per character: each two-byte sequence gives two underscores,
    // so 5 bytes in give 5 out.
    EXPECT_EQ(SafeLevel("\xc3\xa9t\xc3\xa9"), "__t__"); // every byte of a UTF-8 letter
    EXPECT_EQ(SafeLevel(std::string("a\0b", 3)), "a_b");
}

TEST(Names, PathNameIsStableSafeAndBounded)
{
    // A path name is "path-" plus the path made safe, with leading slashes dropped rather than
    // turned into underscores. A path with nothing left gives "path-unnamed".
    EXPECT_EQ(PathName("/dev/hidraw3"), "path-dev_hidraw3");
    EXPECT_EQ(PathName("vm:module/2"), "path-vm_module_2");
    EXPECT_EQ(PathName("///"), "path-unnamed");

    // Two long paths that differ only early keep apart, and stay short.
    std::string tail(80, 'x');
    // An 80-character tail must still give a name of at most 53 characters. The names for "/a/"
    // and "/b/" must differ, be the same on every call, and already be a safe level.
    std::string a = PathName("/a/" + tail), b = PathName("/b/" + tail);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, PathName("/a/" + tail));
    EXPECT_LE(a.size(), 53u);
    EXPECT_EQ(SafeLevel(a), a);
}

TEST(Names, TopicPrefixes)
{
    for (const char *ok : {"purlane", "home/relays", "a-b_c.d"})
        EXPECT_TRUE(ValidTopicPrefix(ok)) << ok;
    // Refused: empty, a leading or trailing slash, an empty level, and the plus and hash
    // wildcards.
    for (const char *bad : {"", "/purlane", "purlane/", "home//relays", "pur+lane", "purlane/#"})
        EXPECT_FALSE(ValidTopicPrefix(bad)) << bad;
    EXPECT_FALSE(ValidTopicPrefix(std::string(129, 'a')));
    EXPECT_FALSE(ValidTopicPrefix(std::string("a\0b", 3)));
}

TEST(Names, TopicsOfOneService)
{
    // The instance comes after the base in module topics, but after "bridge" in the bridge's own
    // state topic. Discovery uses its own prefix with the object id under purlane_<instance>.
    Topics t{"home/relays", "ha", "host1"};
    EXPECT_EQ(t.Relay("M1", 2), "home/relays/host1/M1/relay/2");
    EXPECT_EQ(t.RelaySet("M1", 1), "home/relays/host1/M1/relay/1/set");
    EXPECT_EQ(t.RelayPulse("M1", 1), "home/relays/host1/M1/relay/1/pulse");
    EXPECT_EQ(t.Availability("M1"), "home/relays/host1/M1/availability");
    EXPECT_EQ(t.Bridge(), "home/relays/bridge/host1/state");
    EXPECT_EQ(t.DiscoveryConfig("switch", "M1_relay1"), "ha/switch/purlane_host1/M1_relay1/config");
    EXPECT_EQ(t.DiscoveryStatus(), "ha/status");
    // The subscription filters use one-level wildcards for module and relay, so they cover this
    // instance only.
    EXPECT_EQ(t.AllSets(), "home/relays/host1/+/relay/+/set");
    EXPECT_EQ(t.AllPulses(), "home/relays/host1/+/relay/+/pulse");
}

TEST(Names, NoSerialNumberGivesAPathName)
{
    // Serial numbers (made safe) that look like path names or like escaped
    // serial names are moved out of the way, and stay apart.
    const std::pair<const char *, const char *> cases[] = {
        {"PRL-0042", "PRL-0042"},
        {"path-vm_module_8", "serial-path-vm_module_8"},
        {"serial-path-vm_module_8", "serial-serial-path-vm_module_8"},
        {"serial-", "serial-serial-"},
        {"Path-x", "Path-x"}, // topics are case-sensitive
        {"pathfinder", "pathfinder"},
    };
    // A safe serial that starts with "path-" or "serial-" gets "serial-" put in front. It can then
    // never equal a path name, and two such serials stay distinct. The match is case-sensitive and
    // needs the dash.
    for (auto [safe, name] : cases) {
        EXPECT_EQ(SerialName(safe), name) << safe;
        EXPECT_FALSE(SerialName(safe).starts_with("path-")) << safe;
    }
    EXPECT_NE(SerialName("path-a"), SerialName("serial-path-a"));
}

TEST(Names, CommandTopics)
{
    struct Case {
        const char *topic;
        bool ok;
        const char *module, *relay;
        CommandTopic::Action action;
    };
    using A = CommandTopic::Action;
    const Case cases[] = {
        {"home/relays/M1/relay/1/set", true, "M1", "1", A::Set},
        {"home/relays/M1/relay/2/pulse", true, "M1", "2", A::Pulse},
        {"home/relays/HR008/relay/8/pulse", true, "HR008", "8", A::Pulse},
        {"home/relays/M1/relay/x9/set", true, "M1", "x9", A::Set}, // relay checked later
        {"home/relays/M1/relay/1/get", false, "", "", A::Set},
        {"home/relays/M1/relays/1/set", false, "", "", A::Set},
        {"home/relays//relay/1/set", false, "", "", A::Set},
        {"home/relays/M1/relay/1/set/x", false, "", "", A::Set},
        {"home/relays/M1/relay/1", false, "", "", A::Set},
        {"home/relaysX/M1/relay/1/set", false, "", "", A::Set},
        {"other/M1/relay/1/set", false, "", "", A::Set},
        {"home/relays", false, "", "", A::Set},
    };
    for (const Case &c : cases) {
        // After this prefix the parser wants exactly module, "relay", relay and then "set" or
        // "pulse"; it leaves the relay text unchecked.
        auto got = ParseCommandTopic("home/relays", c.topic); // Topics::ModulesPrefix()
        ASSERT_EQ(got.has_value(), c.ok) << c.topic;
        if (!c.ok)
            continue;
        EXPECT_EQ(got->module, c.module) << c.topic;
        EXPECT_EQ(got->relay, c.relay) << c.topic;
        EXPECT_EQ(got->action, c.action) << c.topic;
    }
}
