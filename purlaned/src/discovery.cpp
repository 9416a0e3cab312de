/*
 * Builds Home Assistant's retained config for one relay, shown as a switch with ON and OFF
 * payloads. Its device block names the module, and the switch counts as available only while both
 * the bridge topic and the module's own availability topic say online.
 */
#include "discovery.hpp"

namespace purlaned {

namespace {

std::string DeviceId(const Topics &topics, const ModuleFacts &module)
{
    // A serial-named module's id leaves out the instance, so it stays the same on any host.
    // Instance "hall" with module "m1" gives "purlane_hall_m1" when not serial-named, and relay 2
    // of it is "purlane_hall_m1_relay2".
    return module.serial_named ? "purlane_" + module.name
                               : "purlane_" + topics.instance + "_" + module.name;
}

} // namespace

std::string UniqueId(const Topics &topics, const ModuleFacts &module, unsigned relay)
{
    return DeviceId(topics, module) + "_relay" + std::to_string(relay);
}

nlohmann::json SwitchConfig(const Topics &topics, const ModuleFacts &module, unsigned relay)
{
    nlohmann::json device = {
        {"identifiers", nlohmann::json::array({DeviceId(topics, module)})},
        {"name", "Purlane " + module.name},
        {"model", "Purlane two-relay USB module"},
        {"sw_version", std::to_string(module.version)},
    };
    // The serial number is added only when its text is known.
    if (!module.serial_text.empty())
        device["serial_number"] = module.serial_text;
    return {
        {"name", "Relay " + std::to_string(relay)},
        {"unique_id", UniqueId(topics, module, relay)},
        {"command_topic", topics.RelaySet(module.name, relay)},
        {"state_topic", topics.Relay(module.name, relay)},
        {"payload_on", "ON"},
        {"payload_off", "OFF"},
        {"state_on", "ON"},
        {"state_off", "OFF"},
        {"availability",
         nlohmann::json::array({{{"topic", topics.Bridge()}},
                                {{"topic", topics.Availability(module.name)}}})},
        {"availability_mode", "all"},
        {"payload_available", "online"},
        {"payload_not_available", "offline"},
        {"device", device},
    };
}

} // namespace purlaned
