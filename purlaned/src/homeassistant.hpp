// homeassistant.hpp - Home Assistant MQTT discovery: per relay of a board a
// switch, and a button that pulses it.
#ifndef PURLANED_HOMEASSISTANT_HPP
#define PURLANED_HOMEASSISTANT_HPP

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "names.hpp"

namespace purlaned {

// What discovery says about a module. Its kind and relay count stay what
// they were when it was first listed: a board of another kind or count is
// another module.
struct ModuleFacts {
    std::string name;        // topic level
    std::string serial_text; // for the device block; may be empty
    unsigned version = 0;    // 0: unknown (a board without a firmware version)
    bool serial_named = false;
    int kind = PRL_KIND_PURLANE; // enum prl_kind
    unsigned relays = 2;         // 1 to kMaxRelays
};

// The device model Home Assistant shows for a board of this kind and count.
std::string ModelName(int kind, unsigned relays);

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

// Every retained config document of a module, with its topic: a switch and
// a button for each of its relays.
std::vector<std::pair<std::string, nlohmann::json>> DiscoveryDocuments(const Topics &topics, const ModuleFacts &module,
                                                                       std::uint32_t pulse_ms);

} // namespace purlaned

#endif
