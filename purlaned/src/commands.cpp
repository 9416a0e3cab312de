/*
 * Reads MQTT payloads and settings text into relay commands and max-on rules, refusing anything
 * that is not exactly the expected form. The payload parsers give either a command or a short
 * reason for the log. Length is checked first, so an oversized payload is not examined further.
 * MaxOnFor then resolves the parsed rules for one module into a limit per relay, by how
 * specifically each rule names it.
 */
#include "commands.hpp"

#include <charconv>
#include <cmath>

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
    // Only ASCII digits pass, so "+5", " 5" or "5ms" get this reason rather than the range one.
    for (char c : payload)
        if (c < '0' || c > '9')
            return Refuse("not a whole number of milliseconds");
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), ms);
    // A number too large for uint64 shows up as a from_chars error and is reported as out of
    // range, as is "0".
    if (ec != std::errc() || end != payload.data() + payload.size() || ms < 1 || ms > kMaxPulseMs)
        return Refuse("milliseconds out of range 1 to " + std::to_string(kMaxPulseMs));
    return {RelayCommand{RelayCommand::Kind::Pulse, static_cast<std::uint32_t>(ms)}, {}};
}

std::optional<unsigned> ParseRelayNumber(std::string_view text)
{
    // Accepts one character from '1' up to kMaxRelays, so "0", "01" and "10" give nullopt.
    if (text.size() == 1 && text[0] >= '1' && text[0] < static_cast<char>('1' + kMaxRelays))
        return static_cast<unsigned>(text[0] - '0');
    return std::nullopt;
}

std::string RelayRange(unsigned relays)
{
    if (relays <= 1)
        return "the only relay is 1";
    if (relays == 2)
        return "relays are 1 and 2";
    return "relays are 1 to " + std::to_string(relays);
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

std::optional<MaxOnRule> ParseMaxOnRule(std::string_view text)
{
    std::size_t slash = text.find('/');
    std::size_t equals = text.find('=');
    // The first '/' must come before the first '='. In "a=b/c" equals is less than slash, so it is
    // refused.
    if (slash == std::string_view::npos || equals == std::string_view::npos || equals < slash)
        return std::nullopt;
    MaxOnRule rule;
    std::string_view module = text.substr(0, slash);
    std::string_view relay = text.substr(slash + 1, equals - slash - 1);
    std::string_view seconds = text.substr(equals + 1);
    // A module name is accepted only if SafeLevel returns it unchanged.
    if (module.empty() || (module != "*" && SafeLevel(module) != module))
        return std::nullopt;
    rule.module = std::string(module);
    if (relay != "*") {
        std::optional<unsigned> n = ParseRelayNumber(relay);
        if (!n)
            return std::nullopt;
        rule.relay = *n;
    }
    // Digits with at most one '.', nothing else (no sign, exponent or "inf").
    if (seconds.empty() || seconds.size() > 16 || seconds.find_first_not_of("0123456789.") != std::string_view::npos)
        return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
    // A second '.', as in "1.2.3", stops from_chars early, so end falls short and the rule is
    // refused.
    if (ec != std::errc() || end != seconds.data() + seconds.size())
        return std::nullopt;
    // Rounded to whole milliseconds: "1.5" gives 1500 ms, while "0.0004" gives 0 and is refused
    // like anything under 100 ms.
    auto ms = std::chrono::milliseconds(std::llround(value * 1000));
    if (ms < std::chrono::milliseconds(100) || ms > kMaxOnLimit)
        return std::nullopt;
    rule.limit = ms;
    return rule;
}

MaxOnTimes MaxOnFor(const std::vector<MaxOnRule> &rules, std::string_view module)
{
    MaxOnTimes out;
    // Every rank starts at 0, so any matching rule beats having none.
    std::array<int, kMaxRelays> rank{}; // 0: none yet; higher wins
    for (const MaxOnRule &r : rules) {
        if (r.module != "*" && r.module != module)
            continue;
        int score = 1 + (r.module != "*" ? 2 : 0) + (r.relay != 0 ? 1 : 0);
        for (unsigned i = 0; i < kMaxRelays; ++i) {
            // Strict > keeps the earlier of two equally scored rules.
            if ((r.relay == 0 || r.relay == i + 1) && score > rank[i]) {
                rank[i] = score;
                out[i] = r.limit;
            }
        }
    }
    return out;
}

} // namespace purlaned
