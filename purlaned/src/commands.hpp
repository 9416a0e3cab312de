// commands.hpp - what a front door may ask of a relay, and the strict
// reading of MQTT payloads into it.
#ifndef PURLANED_COMMANDS_HPP
#define PURLANED_COMMANDS_HPP

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "names.hpp"

namespace purlaned {

struct RelayCommand {
    enum class Kind { On, Off, Toggle, Pulse };
    Kind kind = Kind::Off;
    std::uint32_t pulse_ms = 0; // Pulse only: 1 .. kMaxPulseMs

    bool operator==(const RelayCommand &) const = default;
};

// Longest payload read at all; anything longer is refused unread.
constexpr std::size_t kMaxPayload = 32;
constexpr std::uint32_t kMaxPulseMs = 3600000;

// A payload read, or the reason it was refused (for the log line).
struct Parsed {
    std::optional<RelayCommand> command;
    std::string error;
};

// "ON", "OFF" or "TOGGLE", exactly.
Parsed ParseSetPayload(std::string_view payload);

// Decimal milliseconds, digits only, 1 to kMaxPulseMs.
Parsed ParsePulsePayload(std::string_view payload);

// "1" to "8" (kMaxRelays) as a relay number; whether the board has that
// relay is the caller's question.
std::optional<unsigned> ParseRelayNumber(std::string_view text);

// The relays a board of @p relays has, for a refusal: "relays are 1 and 2",
// "relays are 1 to 8", "the only relay is 1".
std::string RelayRange(unsigned relays);

const char *ToString(RelayCommand::Kind kind);

// A relay's state as the MQTT state payload and the log say it: "ON" or "OFF".
inline const char *OnOff(bool on) { return on ? "ON" : "OFF"; }

// A maximum on-time from the settings: relay @p relay (0: every relay) of module
// @p module ("*": every module) is switched off after @p limit ON.
struct MaxOnRule {
    std::string module;
    unsigned relay = 0;
    std::chrono::milliseconds limit{0};

    bool operator==(const MaxOnRule &) const = default;
};
constexpr std::chrono::milliseconds kMaxOnLimit{7LL * 24 * 3600 * 1000};

// "MODULE/RELAY=SECONDS" (MODULE a module name or '*', RELAY 1 to 8 or '*',
// SECONDS 0.1 to a week); nullopt when it is not that.
std::optional<MaxOnRule> ParseMaxOnRule(std::string_view text);

// Each relay's maximum on-time for module @p module: the rule naming the
// module wins over one for every module, one naming the relay over one for
// every relay; among equals, the first. A rule for a relay the module does
// not have holds nothing.
using MaxOnTimes = std::array<std::optional<std::chrono::milliseconds>, kMaxRelays>;
MaxOnTimes MaxOnFor(const std::vector<MaxOnRule> &rules, std::string_view module);

} // namespace purlaned

#endif
