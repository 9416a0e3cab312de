// Home Assistant discovery documents.
#include <gtest/gtest.h>

#include <set>

#include "homeassistant.hpp"

using namespace purlaned;

// These are the same checks as the discovery tests, but every id and topic carries the instance
// level after the base. The discovery topic puts the object id under a purlane_<instance> node, so
// two hosts' modules land apart.
TEST(HomeAssistant, SwitchConfigOfASerialNamedModule)
{
    Topics t{"purlane", "homeassistant", "host1"};
    ModuleFacts m{"VM-0001", "VM-0001", 7, true};
    nlohmann::json c = SwitchConfig(t, m, 2);
    EXPECT_EQ(c["unique_id"], "purlane/host1/VM-0001/relay2");
    // ObjectId takes only the module and relay; the instance reaches the discovery topic through
    // Topics.
    EXPECT_EQ(t.DiscoveryConfig("switch", ObjectId(m, 2)), "homeassistant/switch/purlane_host1/VM-0001_relay2/config");
    EXPECT_EQ(c["command_topic"], "purlane/host1/VM-0001/relay/2/set");
    EXPECT_EQ(c["state_topic"], "purlane/host1/VM-0001/relay/2");
    EXPECT_EQ(c["payload_on"], "ON");
    EXPECT_EQ(c["payload_off"], "OFF");
    EXPECT_EQ(c["availability_mode"], "all");
    EXPECT_EQ(c["availability"], nlohmann::json::parse(R"([{"topic":"purlane/bridge/host1/state"},
                                                           {"topic":"purlane/host1/VM-0001/availability"}])"));
    EXPECT_EQ(c["payload_available"], "online");
    EXPECT_EQ(c["payload_not_available"], "offline");
    EXPECT_EQ(c["device"]["identifiers"], nlohmann::json::array({"purlane/host1/VM-0001"}));
    EXPECT_EQ(c["device"]["sw_version"], "7");
    EXPECT_EQ(c["device"]["serial_number"], "VM-0001");
    EXPECT_TRUE(c["device"].contains("model"));
    EXPECT_NE(SwitchConfig(t, m, 1)["unique_id"], c["unique_id"]);
}

// The button publishes to the relay's pulse topic, with the pulse length in milliseconds as its
// press payload. It shares the switch's device and availability, so both appear under one device.
TEST(HomeAssistant, ButtonPulsesItsRelay)
{
    Topics t{"purlane", "homeassistant", "host1"};
    ModuleFacts m{"VM-0001", "VM-0001", 7, true};
    nlohmann::json b = ButtonConfig(t, m, 1, 2500);
    EXPECT_EQ(b["command_topic"], "purlane/host1/VM-0001/relay/1/pulse");
    EXPECT_EQ(b["payload_press"], "2500");
    EXPECT_EQ(b["unique_id"], "purlane/host1/VM-0001/relay1/pulse");
    EXPECT_EQ(b["device"], SwitchConfig(t, m, 1)["device"]);
    EXPECT_EQ(b["availability"], SwitchConfig(t, m, 1)["availability"]);
}

TEST(HomeAssistant, NoTwoModulesOrServicesShareAnIdOrTopic)
{
    // The same name on two hosts (one serial number, or one device path),
    // and instance and module names that run into each other with '_'.
    struct Where {
        const char *instance, *module;
    };
    // Each pair would collide if names were simply joined: the same module on two hosts, "a_b"
    // with "c" against "a" with "b_c", and module names that end like a relay suffix or embed
    // another path name.
    const Where all[] = {{"host1", "DUP2"}, {"host2", "DUP2"}, {"host1", "path-dev_hidraw0"},
                         {"host2", "path-dev_hidraw0"}, {"a_b", "c"}, {"a", "b_c"}, {"a", "b_c_relay1"},
                         {"test", "path-vm_module_4"}, {"test", "serial-test_path-vm_module_4"}};
    std::set<std::string> seen;
    std::size_t expected = 0;
    for (const Where &w : all) {
        Topics t{"purlane", "homeassistant", w.instance};
        ModuleFacts m{w.module, "", 1, false};
        for (unsigned relay = 1; relay <= kMaxRelays; ++relay) {
            // Six strings per relay: both unique ids, both discovery topics, the set topic and the
            // device identifier. Identifiers repeat across a module's relays, so the relay number
            // is appended to keep them from counting as duplicates.
            for (std::string id : {UniqueId(t, m, relay), ButtonConfig(t, m, relay, 1)["unique_id"].get<std::string>(),
                                   t.DiscoveryConfig("switch", ObjectId(m, relay)),
                                   t.DiscoveryConfig("button", ObjectId(m, relay)), t.RelaySet(m.name, relay),
                                   SwitchConfig(t, m, relay)["device"]["identifiers"][0].get<std::string>() +
                                       "#" + std::to_string(relay)}) {
                seen.insert(id);
                ++expected;
            }
        }
    }
    // The set holds each distinct string once, so its size equals the count only if no two strings
    // in the whole table were equal.
    EXPECT_EQ(seen.size(), expected);
}

TEST(HomeAssistant, SerialShownAsReportedNameMadeSafe)
{
    Topics t{"purlane", "homeassistant", "h"};
    ModuleFacts m{"A_B", "A/B", 1, true};
    nlohmann::json c = SwitchConfig(t, m, 1);
    EXPECT_EQ(c["device"]["serial_number"], "A/B");
    EXPECT_EQ(c["state_topic"], "purlane/h/A_B/relay/1");
}

// A board's documents: a switch and a button for each of its relays and no
// more, the device block naming the kind; no firmware version where the
// board has none.
TEST(HomeAssistant, DocumentsForEachRelayOfTheBoard)
{
    Topics t{"purlane", "homeassistant", "h"};
    struct Case {
        int kind;
        unsigned relays, version;
        const char *model;
    };
    // One two-relay module and HID boards of 1, 4 and 8 relays. A version of 0 must leave
    // sw_version out of the device block, as the check below requires.
    for (const Case &c : {Case{PRL_KIND_PURLANE, 2, 7, "Purlane two-relay USB module"},
                          Case{PRL_KIND_HID_RELAY, 1, 0, "USB HID relay board, 1 relay"},
                          Case{PRL_KIND_HID_RELAY, 4, 0, "USB HID relay board, 4 relays"},
                          Case{PRL_KIND_HID_RELAY, 8, 0, "USB HID relay board, 8 relays"}}) {
        ModuleFacts m{"B", "HR001", c.version, true, c.kind, c.relays};
        auto docs = DiscoveryDocuments(t, m, 500);
        // docs holds topic and document pairs, two per relay; the four-relay board gives 8.
        ASSERT_EQ(docs.size(), 2 * c.relays) << c.model;
        std::set<std::string> topics, states;
        for (const auto &[topic, doc] : docs) {
            topics.insert(topic);
            EXPECT_EQ(doc["device"]["model"], c.model);
            EXPECT_EQ(doc["device"].contains("sw_version"), c.version != 0) << c.model;
            // Only switch documents carry a state topic, so states counts the switches, one per
            // relay.
            if (doc.contains("state_topic"))
                states.insert(doc["state_topic"].get<std::string>());
        }
        EXPECT_EQ(topics.size(), docs.size()) << c.model;
        EXPECT_EQ(states.size(), c.relays) << c.model;
        const std::string last = std::to_string(c.relays);
        EXPECT_TRUE(states.count("purlane/h/B/relay/" + last)) << c.model;
        EXPECT_FALSE(states.count("purlane/h/B/relay/" + std::to_string(c.relays + 1))) << c.model;
        // The last document is the highest relay's button, with the 500 ms given to
        // DiscoveryDocuments as its payload.
        EXPECT_EQ(docs.back().first, "homeassistant/button/purlane_h/B_relay" + last + "/config");
        EXPECT_EQ(docs.back().second["command_topic"], "purlane/h/B/relay/" + last + "/pulse");
        EXPECT_EQ(docs.back().second["payload_press"], "500");
    }
}
