/*
 * Builds the Home Assistant discovery documents for a module: a switch that sets each relay and a
 * button that pulses it. Both share one device block and the same pair of availability topics.
 * DiscoveryDocuments walks the relays and pairs each config with its topic from
 * Topics::DiscoveryConfig, keyed by ObjectId, while the unique ids grow from the device id.
 */
#include "homeassistant.hpp"

namespace purlaned {

namespace {

std::string DeviceId(const Topics &topics, const ModuleFacts &module)
{
    // Instance "hall" and module "m1" give "purlane/hall/m1"; every unique id of the module starts
    // with it.
    return "purlane/" + topics.instance + "/" + module.name;
}

nlohmann::json Device(const Topics &topics, const ModuleFacts &module)
{
    nlohmann::json device = {
        {"identifiers", nlohmann::json::array({DeviceId(topics, module)})},
        {"name", "Purlane " + module.name},
        {"model", ModelName(module.kind, module.relays)},
    };
    // Version 0 means the firmware version is unknown, so sw_version is left out rather than shown
    // as "0".
    if (module.version != 0)
        device["sw_version"] = std::to_string(module.version);
    if (!module.serial_text.empty())
        device["serial_number"] = module.serial_text;
    return device;
}

// Paired with availability_mode "all", an entity is available only while both the bridge topic and
// this module's topic say online.
nlohmann::json Availability(const Topics &topics, const ModuleFacts &module)
{
    return nlohmann::json::array({{{"topic", topics.Bridge()}}, {{"topic", topics.Availability(module.name)}}});
}

} // namespace

std::string ModelName(int kind, unsigned relays)
{
    switch (kind) {
    case PRL_KIND_PURLANE:
        return "Purlane two-relay USB module";
    case PRL_KIND_HID_RELAY:
        // One relay gives "USB HID relay board, 1 relay" and four give "USB HID relay board, 4
        // relays".
        return "USB HID relay board, " + std::to_string(relays) + (relays == 1 ? " relay" : " relays");
    }
    // Any other kind value falls through the switch to this generic name.
    return "USB relay board";
}

std::string ObjectId(const ModuleFacts &module, unsigned relay)
{
    return module.name + "_relay" + std::to_string(relay);
}

std::string UniqueId(const Topics &topics, const ModuleFacts &module, unsigned relay)
{
    // Relay 2 of "m1" under instance "hall" gives "purlane/hall/m1/relay2"; its button's id is
    // that with "/pulse" added.
    return DeviceId(topics, module) + "/relay" + std::to_string(relay);
}

nlohmann::json SwitchConfig(const Topics &topics, const ModuleFacts &module, unsigned relay)
{
    return {
        {"name", "Relay " + std::to_string(relay)},
        {"unique_id", UniqueId(topics, module, relay)},
        {"command_topic", topics.RelaySet(module.name, relay)},
        {"state_topic", topics.Relay(module.name, relay)},
        {"payload_on", "ON"},
        {"payload_off", "OFF"},
        {"state_on", "ON"},
        {"state_off", "OFF"},
        {"availability", Availability(topics, module)},
        {"availability_mode", "all"},
        {"payload_available", "online"},
        {"payload_not_available", "offline"},
        {"device", Device(topics, module)},
    };
}

// The press payload is the pulse length as decimal text: with pulse_ms 500, a press publishes
// "500" to the relay's pulse topic.
nlohmann::json ButtonConfig(const Topics &topics, const ModuleFacts &module, unsigned relay, std::uint32_t pulse_ms)
{
    return {
        {"name", "Relay " + std::to_string(relay) + " pulse"},
        {"unique_id", UniqueId(topics, module, relay) + "/pulse"},
        {"command_topic", topics.RelayPulse(module.name, relay)},
        {"payload_press", std::to_string(pulse_ms)},
        {"availability", Availability(topics, module)},
        {"availability_mode", "all"},
        {"payload_available", "online"},
        {"payload_not_available", "offline"},
        {"device", Device(topics, module)},
    };
}

std::vector<std::pair<std::string, nlohmann::json>> DiscoveryDocuments(const Topics &topics, const ModuleFacts &module,
                                                                       std::uint32_t pulse_ms)
{
    std::vector<std::pair<std::string, nlohmann::json>> out;
    // Relays are numbered from 1, and each adds a switch and then a button, so two relays give
    // four documents. A module with relays 0 gives none.
    for (unsigned relay = 1; relay <= module.relays; ++relay) {
        out.emplace_back(topics.DiscoveryConfig("switch", ObjectId(module, relay)), SwitchConfig(topics, module, relay));
        out.emplace_back(topics.DiscoveryConfig("button", ObjectId(module, relay)),
                         ButtonConfig(topics, module, relay, pulse_ms));
    }
    return out;
}

} // namespace purlaned
