// Home Assistant discovery documents.
#include <gtest/gtest.h>

#include "discovery.hpp"

using namespace purlaned;

// Checks each field of one relay's switch document for a serial-named module. The ids join base,
// module name and relay with underscores, and the topics sit under the base and module name.
// Availability needs both the bridge's topic and the module's topic to read online.
TEST(Discovery, SwitchConfigOfASerialNamedModule)
{
    Topics t{"purlane", "homeassistant", "host1"};
    ModuleFacts m{"VM-0001", "VM-0001", 7, true};
    nlohmann::json c = SwitchConfig(t, m, 2);
    EXPECT_EQ(c["unique_id"], "purlane_VM-0001_relay2");
    EXPECT_EQ(t.DiscoveryConfig(UniqueId(t, m, 2)), "homeassistant/switch/purlane_VM-0001_relay2/config");
    EXPECT_EQ(c["command_topic"], "purlane/VM-0001/relay/2/set");
    EXPECT_EQ(c["state_topic"], "purlane/VM-0001/relay/2");
    EXPECT_EQ(c["payload_on"], "ON");
    EXPECT_EQ(c["payload_off"], "OFF");
    EXPECT_EQ(c["availability_mode"], "all");
    EXPECT_EQ(c["availability"], nlohmann::json::parse(R"([{"topic":"purlane/bridge/host1/state"},
                                                           {"topic":"purlane/VM-0001/availability"}])"));
    EXPECT_EQ(c["payload_available"], "online");
    EXPECT_EQ(c["payload_not_available"], "offline");
    EXPECT_EQ(c["device"]["identifiers"], nlohmann::json::array({"purlane_VM-0001"}));
    EXPECT_EQ(c["device"]["sw_version"], "7");
    EXPECT_EQ(c["device"]["serial_number"], "VM-0001");
    EXPECT_TRUE(c["device"].contains("model"));
    EXPECT_NE(SwitchConfig(t, m, 1)["unique_id"], c["unique_id"]);
}

TEST(Discovery, PathNamedModulesOfTwoHostsStayApart)
{
    // The same device path on two hosts: ids and config topics differ.
    ModuleFacts m{"path-dev_hidraw0", "", 1, false};
    // Only the instance differs between the two Topics, so any difference in the ids can come only
    // from the host name.
    Topics a{"purlane", "homeassistant", "host1"}, b{"purlane", "homeassistant", "host2"};
    EXPECT_NE(UniqueId(a, m, 1), UniqueId(b, m, 1));
    EXPECT_NE(SwitchConfig(a, m, 1)["device"]["identifiers"], SwitchConfig(b, m, 1)["device"]["identifiers"]);
    // A module named after its path has no serial number to report.
    EXPECT_FALSE(SwitchConfig(a, m, 1)["device"].contains("serial_number"));
}

TEST(Discovery, SerialShownAsReportedNameMadeSafe)
{
    Topics t{"purlane", "homeassistant", "h"};
    // The name is the serial number made safe, so topics use A_B while the device block still
    // shows the serial as reported.
    ModuleFacts m{"A_B", "A/B", 1, true};
    nlohmann::json c = SwitchConfig(t, m, 1);
    EXPECT_EQ(c["device"]["serial_number"], "A/B");
    EXPECT_EQ(c["state_topic"], "purlane/A_B/relay/1");
}
