// Strict reading of command payloads and relay numbers.
#include <gtest/gtest.h>

#include "commands.hpp"

using namespace purlaned;
using K = RelayCommand::Kind;

TEST(Payloads, SetAcceptsExactlyTheThreeWords)
{
    EXPECT_EQ(ParseSetPayload("ON").command, (RelayCommand{K::On, 0}));
    EXPECT_EQ(ParseSetPayload("OFF").command, (RelayCommand{K::Off, 0}));
    EXPECT_EQ(ParseSetPayload("TOGGLE").command, (RelayCommand{K::Toggle, 0}));
    // Each refused payload differs from an accepted word by case, surrounding whitespace, a
    // trailing newline or other text; the three-byte "ON\0" keeps its NUL. Each refusal must leave
    // command empty and give a message.
    for (std::string bad : std::initializer_list<std::string>{"", "on", "On", "ON ", " ON", "ON\n", "1", "true", "ONOFF", "\xff",
                            std::string("ON\0", 3)}) {
        Parsed p = ParseSetPayload(bad);
        EXPECT_FALSE(p.command) << bad;
        EXPECT_FALSE(p.error.empty()) << bad;
    }
}

TEST(Payloads, PulseTakesWholeMillisecondsInRange)
{
    // "0005" shows that leading zeros are accepted; 3600000 ms is the largest pulse accepted.
    const std::pair<const char *, std::uint32_t> good[] = {{"1", 1}, {"250", 250}, {"3600000", 3600000},
                                                           {"0005", 5}};
    for (auto [text, ms] : good)
        EXPECT_EQ(ParsePulsePayload(text).command, (RelayCommand{K::Pulse, ms})) << text;
    // "18446744073709551617" is 2^64+1, which would wrap to a valid 1 if overflow were ignored, so
    // it must be refused as too large.
    for (const char *bad : {"", "0", "3600001", "-5", "+5", "1.5", "1e3", " 5", "5 ", "0x10", "abc",
                            "18446744073709551617"}) {
        Parsed p = ParsePulsePayload(bad);
        EXPECT_FALSE(p.command) << bad;
        EXPECT_FALSE(p.error.empty()) << bad;
    }
}

TEST(Payloads, OversizedPayloadIsRefusedUnread)
{
    std::string big(kMaxPayload + 1, '1');
    // The 100000-byte run of letters must be refused for its size, with "bytes" in the message,
    // not as an unknown word.
    for (Parsed p : {ParseSetPayload(big), ParsePulsePayload(big), ParseSetPayload(std::string(100000, 'O'))}) {
        EXPECT_FALSE(p.command);
        EXPECT_NE(p.error.find("bytes"), std::string::npos) << p.error;
    }
    // This payload is exactly kMaxPayload bytes (kMaxPayload-1 zeros and a "1"), so that size is
    // still read.
    EXPECT_TRUE(ParsePulsePayload(std::string(kMaxPayload - 1, '0') + "1").command);
}

TEST(Payloads, RelayNumbers)
{
    // Up to the most relays any board has; a board's own count is checked
    // where the board is known.
    EXPECT_EQ(ParseRelayNumber("1"), 1u);
    EXPECT_EQ(ParseRelayNumber("2"), 2u);
    EXPECT_EQ(ParseRelayNumber("8"), 8u);
    // Unlike a pulse, "01" is refused here, and so are two-digit numbers.
    for (const char *bad : {"", "0", "9", "01", "1a", "+1", "12", "18", "x"})
        EXPECT_FALSE(ParseRelayNumber(bad)) << bad;
    EXPECT_EQ(RelayRange(1), "the only relay is 1");
    EXPECT_EQ(RelayRange(2), "relays are 1 and 2");
    EXPECT_EQ(RelayRange(8), "relays are 1 to 8");
}

TEST(MaxOn, RulesAsWritten)
{
    using std::chrono::milliseconds;
    // A "*" relay becomes 0. Seconds may be fractional and become milliseconds: 2.5 gives 2500 ms,
    // and 604800 gives 604800000 ms.
    const std::pair<const char *, MaxOnRule> good[] = {
        {"PRL-0042/1=1800", {"PRL-0042", 1, milliseconds(1800000)}},
        {"*/*=0.1", {"*", 0, milliseconds(100)}},
        {"path-dev_hidraw3/2=604800", {"path-dev_hidraw3", 2, milliseconds(604800000)}},
        {"heater/*=2.5", {"heater", 0, milliseconds(2500)}},
        {"HR001/8=60", {"HR001", 8, milliseconds(60000)}},
    };
    for (const auto &[text, rule] : good)
        EXPECT_EQ(ParseMaxOnRule(text), rule) << text;
    // 0.1 s is accepted and 0.05 refused, and 604800 is accepted and 604801 refused. Names must
    // not hold a space or a slash, and only one '=' may appear.
    for (const char *bad : {"", "PRL/1", "PRL=5", "/1=5", "PRL/9=5", "PRL/0=5", "PRL/1=", "PRL/1=0.05",
                            "PRL/1=604801", "PRL/1=-5", "PRL/1=1e3", "PRL/1=inf", "PRL/1=5s", "a b/1=5",
                            "a/b/1=5", "a/1=5=6"})
        EXPECT_FALSE(ParseMaxOnRule(bad)) << bad;
}

TEST(MaxOn, TheNarrowestRuleWinsThenTheFirst)
{
    using namespace std::chrono_literals;
    const std::vector<MaxOnRule> rules = {
        {"*", 0, 100s}, {"*", 2, 200s}, {"A", 0, 300s}, {"B", 1, 400s}, {"B", 1, 500s}, {"*", 1, 600s},
        {"B", 8, 700s}};
    // A's rule for all its relays (300 s) outranks even "*"/1 and "*"/2.
    EXPECT_EQ(MaxOnFor(rules, "A"), (MaxOnTimes{300s, 300s, 300s, 300s, 300s, 300s, 300s, 300s}));
    // B has two relay-1 rules, and the first (400 s) wins. Relay 2 takes "*"/2 (200 s) over "*"/0,
    // relay 8 takes B/8, and the rest fall to "*"/0.
    EXPECT_EQ(MaxOnFor(rules, "B"), (MaxOnTimes{400s, 200s, 100s, 100s, 100s, 100s, 100s, 700s}));
    EXPECT_EQ(MaxOnFor(rules, "C"), (MaxOnTimes{600s, 200s, 100s, 100s, 100s, 100s, 100s, 100s}));
    EXPECT_EQ(MaxOnFor({}, "A"), (MaxOnTimes{}));
    // Names match whole: a rule for "A" does not reach "AB", which gets the same result as no
    // rules.
    EXPECT_EQ(MaxOnFor({{"A", 2, 1s}}, "AB"), (MaxOnTimes{}));
}
