// A module as the HTTP API shows it, for boards of one to eight relays.
#include <gtest/gtest.h>

#include "http.hpp"

using namespace purlaned;

TEST(HttpJson, EachRelayOfTheBoardWithItsKindAndCount)
{
    struct Case {
        int kind;
        unsigned relays, version;
        const char *kind_name;
    };
    for (const Case &c : {Case{PRL_KIND_HID_RELAY, 1, 0, "hid-relay"}, Case{PRL_KIND_PURLANE, 2, 3, "purlane"},
                          Case{PRL_KIND_HID_RELAY, 4, 0, "hid-relay"}, Case{PRL_KIND_HID_RELAY, 8, 0, "hid-relay"}}) {
        ModuleView v;
        v.facts = {"B", "HR001", c.version, true, c.kind, c.relays};
        v.path = "/dev/hidraw4";
        v.online = true;
        // The last relay on, the one before it not read yet.
        v.relays[c.relays - 1] = true;
        if (c.relays > 1)
            v.relays[c.relays - 2] = std::nullopt;
        // A state beyond the board's relays is never shown.
        if (c.relays < kMaxRelays)
            v.relays[c.relays] = false;
        nlohmann::json j = ModuleJson(v);
        SCOPED_TRACE(c.relays);
        EXPECT_EQ(j["kind"], c.kind_name);
        EXPECT_EQ(j["relay_count"], c.relays);
        EXPECT_EQ(j["version"], c.version ? nlohmann::json(c.version) : nlohmann::json(nullptr));
        EXPECT_EQ(j["serial"], "HR001");
        ASSERT_EQ(j["relays"].size(), c.relays);
        for (unsigned n = 1; n <= c.relays; ++n)
            EXPECT_EQ(j["relays"][n - 1]["relay"], n);
        EXPECT_EQ(j["relays"].back()["state"], "on");
        if (c.relays > 1) {
            EXPECT_TRUE(j["relays"][c.relays - 2]["state"].is_null());
        }
    }
}
