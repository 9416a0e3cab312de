// homeassistant.hpp - Home Assistant MQTT discovery: per relay a switch, and a
// button that pulses it.
#ifndef PURLANED_HOMEASSISTANT_HPP
#define PURLANED_HOMEASSISTANT_HPP

#include <cstdint>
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

// The object id of one relay's switch and button, "<module>_relay<N>",
// under the instance's node (Topics::DiscoveryConfig). Module names differ
// within a service and the one-digit relay number comes last, so no two
// relays share one.
std::string ObjectId(const ModuleFacts &module, unsigned relay);

// The switch's unique_id, "purlane/<instance>/<module>/relay<N>": neither
// name holds a '/', so no two services, modules or relays share one. The
// button's is the switch's with "/pulse" after it.
std::string UniqueId(const Topics &topics, const ModuleFacts &module, unsigned relay);

// The retained config documents of one relay.
nlohmann::json SwitchConfig(const Topics &topics, const ModuleFacts &module, unsigned relay);
nlohmann::json ButtonConfig(const Topics &topics, const ModuleFacts &module, unsigned relay,
                            std::uint32_t pulse_ms);

} // namespace purlaned

#endif
