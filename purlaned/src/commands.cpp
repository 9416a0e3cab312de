#include "commands.hpp"

#include <charconv>

#include "names.hpp"

namespace purlaned {

namespace {

Parsed Refuse(std::string why) { return {std::nullopt, std::move(why)}; }

std::string TooLong(std::string_view payload)
{
    return "payload of " + std::to_string(payload.size()) + " bytes (at most " +
           std::to_string(kMaxPayload) + ")";
}

} // namespace

Parsed ParseSetPayload(std::string_view payload)
{
    if (payload.size() > kMaxPayload)
        return Refuse(TooLong(payload));
    if (payload == "ON")
        return {RelayCommand{RelayCommand::Kind::On, 0}, {}};
    if (payload == "OFF")
        return {RelayCommand{RelayCommand::Kind::Off, 0}, {}};
    if (payload == "TOGGLE")
        return {RelayCommand{RelayCommand::Kind::Toggle, 0}, {}};
    return Refuse("not ON, OFF or TOGGLE");
}

Parsed ParsePulsePayload(std::string_view payload)
{
    if (payload.size() > kMaxPayload)
        return Refuse(TooLong(payload));
    if (payload.empty())
        return Refuse("empty, expected milliseconds");
    for (char c : payload)
        if (c < '0' || c > '9')
            return Refuse("not a whole number of milliseconds");
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), ms);
    if (ec != std::errc() || end != payload.data() + payload.size() || ms < 1 || ms > kMaxPulseMs)
        return Refuse("milliseconds out of range 1 to " + std::to_string(kMaxPulseMs));
    return {RelayCommand{RelayCommand::Kind::Pulse, static_cast<std::uint32_t>(ms)}, {}};
}

std::optional<unsigned> ParseRelayNumber(std::string_view text)
{
    if (text.size() == 1 && text[0] >= '1' && text[0] < static_cast<char>('1' + kRelays))
        return static_cast<unsigned>(text[0] - '0');
    return std::nullopt;
}

const char *ToString(RelayCommand::Kind kind)
{
    switch (kind) {
    case RelayCommand::Kind::On:
        return "ON";
    case RelayCommand::Kind::Off:
        return "OFF";
    case RelayCommand::Kind::Toggle:
        return "TOGGLE";
    case RelayCommand::Kind::Pulse:
        return "pulse";
    }
    return "?";
}

} // namespace purlaned
