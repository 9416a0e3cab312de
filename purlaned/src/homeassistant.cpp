#include "homeassistant.hpp"

namespace purlaned {

namespace {

std::string DeviceId(const Topics &topics, const ModuleFacts &module)
{
    return "purlane/" + topics.instance + "/" + module.name;
}

nlohmann::json Device(const Topics &topics, const ModuleFacts &module)
{
    nlohmann::json device = {
        {"identifiers", nlohmann::json::array({DeviceId(topics, module)})},
        {"name", "Purlane " + module.name},
        {"model", "Purlane two-relay USB module"},
        {"sw_version", std::to_string(module.version)},
    };
    if (!module.serial_text.empty())
        device["serial_number"] = module.serial_text;
    return device;
}

nlohmann::json Availability(const Topics &topics, const ModuleFacts &module)
{
    return nlohmann::json::array({{{"topic", topics.Bridge()}}, {{"topic", topics.Availability(module.name)}}});
}

} // namespace

std::string ObjectId(const ModuleFacts &module, unsigned relay)
{
    return module.name + "_relay" + std::to_string(relay);
}

std::string UniqueId(const Topics &topics, const ModuleFacts &module, unsigned relay)
{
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

} // namespace purlaned
