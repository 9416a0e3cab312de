// commands.hpp - what a front door may ask of a relay, and the strict
// reading of MQTT payloads into it.
#ifndef PURLANED_COMMANDS_HPP
#define PURLANED_COMMANDS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// "1" or "2" as a relay number.
std::optional<unsigned> ParseRelayNumber(std::string_view text);

const char *ToString(RelayCommand::Kind kind);

} // namespace purlaned

#endif
