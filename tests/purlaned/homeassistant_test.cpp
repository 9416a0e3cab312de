// Home Assistant discovery documents.
#include <gtest/gtest.h>

#include <set>

#include "homeassistant.hpp"

using namespace purlaned;

TEST(HomeAssistant, SwitchConfigOfASerialNamedModule)
{
    Topics t{"purlane", "homeassistant", "host1"};
    ModuleFacts m{"VM-0001", "VM-0001", 7, true};
    nlohmann::json c = SwitchConfig(t, m, 2);
    EXPECT_EQ(c["unique_id"], "purlane/host1/VM-0001/relay2");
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
    const Where all[] = {{"host1", "DUP2"}, {"host2", "DUP2"}, {"host1", "path-dev_hidraw0"},
                         {"host2", "path-dev_hidraw0"}, {"a_b", "c"}, {"a", "b_c"}, {"a", "b_c_relay1"},
                         {"test", "path-vm_module_4"}, {"test", "serial-test_path-vm_module_4"}};
    std::set<std::string> seen;
    std::size_t expected = 0;
    for (const Where &w : all) {
        Topics t{"purlane", "homeassistant", w.instance};
        ModuleFacts m{w.module, "", 1, false};
        for (unsigned relay = 1; relay <= kRelays; ++relay) {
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
