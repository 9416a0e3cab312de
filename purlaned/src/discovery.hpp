// discovery.hpp - Home Assistant MQTT discovery: one switch per relay.
#ifndef PURLANED_DISCOVERY_HPP
#define PURLANED_DISCOVERY_HPP

#include <string>

#include <nlohmann/json.hpp>

#include "names.hpp"

namespace purlaned {

// What discovery says about a module.
struct ModuleFacts {
    std::string name;        // topic level
    std::string serial_text; // for the device block; may be empty
    unsigned version = 0;
    bool serial_named = false;
};

// The switch's unique_id (also its discovery topic's object id). A module
// named after its serial number is the same entity on any host; one named
// after its device path is only unique on its host, so the instance name is
// part of its id.
std::string UniqueId(const Topics &topics, const ModuleFacts &module, unsigned relay);

// The retained config document of one relay.
nlohmann::json SwitchConfig(const Topics &topics, const ModuleFacts &module, unsigned relay);

} // namespace purlaned

#endif
