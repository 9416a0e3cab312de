/*
 * Turns module identifiers into text that is safe as an MQTT topic level, and builds and parses
 * the topics of one instance. SafeLevel, PathName and SerialName produce level-safe names. Topics
 * joins its base, instance and discovery prefix into each topic. ParseCommandTopic takes apart the
 * set and pulse topics that RelaySet and RelayPulse build. ValidTopicPrefix checks a prefix before
 * it is used.
 */
#include "names.hpp"

#include <cstdint>
#include <cstdio>

namespace purlaned {

namespace {

// Only ASCII letters, digits, '-' and '_' pass; every other byte is unsafe, including each byte of
// a multibyte UTF-8 character.
bool SafeByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

constexpr std::size_t kMaxPathName = 48;

} // namespace

std::string SafeLevel(std::string_view text)
{
    // Each unsafe byte becomes one '_', so the length is kept: "a/b c" gives "a_b_c", and empty
    // text stays empty.
    std::string out(text);
    for (char &c : out)
        if (!SafeByte(static_cast<unsigned char>(c)))
            c = '_';
    return out;
}

// Empty is refused, as is any byte outside printable ASCII (0x20 to 0x7e).
bool PrintableSerial(std::span<const unsigned char> serial)
{
    if (serial.empty())
        return false;
    for (unsigned char c : serial)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

std::string PathName(std::string_view path)
{
    // Runs of unsafe bytes fold into one '_', and none leads or trails.
    std::string safe;
    // A '_' is appended only after a safe byte, so none can lead: "/dev/ttyUSB0" gives
    // "dev_ttyUSB0".
    for (char c : path) {
        if (SafeByte(static_cast<unsigned char>(c)))
            safe += c;
        else if (!safe.empty() && safe.back() != '_')
            safe += '_';
    }
    while (!safe.empty() && safe.back() == '_')
        safe.pop_back();
    // A path with no safe byte at all still gets a usable name.
    if (safe.empty())
        safe = "unnamed";
    if (safe.size() > kMaxPathName) {
        // FNV-1a over the whole path: the kept tail alone may repeat.
        std::uint32_t hash = 2166136261u;
        for (char c : path) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 16777619u;
        }
        char tag[10];
        std::snprintf(tag, sizeof tag, "-%08x", static_cast<unsigned>(hash));
        // The kept tail is 48 - 9 = 39 bytes, plus the 9-byte "-xxxxxxxx" tag, for 48 in all;
        // tag[10] holds those 9 and the NUL.
        safe = safe.substr(safe.size() - (kMaxPathName - 9)) + tag;
    }
    return "path-" + safe;
}

std::string SerialName(std::string_view safe_serial)
{
    // A serial that already looks like a generated name is prefixed, so "path-x" becomes
    // "serial-path-x" and cannot match a PathName result, while "ABC" stays "ABC".
    if (safe_serial.starts_with("path-") || safe_serial.starts_with("serial-"))
        return "serial-" + std::string(safe_serial);
    return std::string(safe_serial);
}

bool ValidTopicPrefix(std::string_view prefix)
{
    // A prefix must be 1 to 128 bytes, with no slash at either end, no wildcard or NUL, and no
    // empty level.
    if (prefix.empty() || prefix.size() > 128 || prefix.front() == '/' || prefix.back() == '/')
        return false;
    char previous = 0;
    for (char c : prefix) {
        if (c == '+' || c == '#' || c == '\0' || (c == '/' && previous == '/'))
            return false;
        previous = c;
    }
    return true;
}

std::string Topics::ModulesPrefix() const { return base + "/" + instance; }

std::string Topics::Relay(std::string_view module, unsigned relay) const
{
    return ModulesPrefix() + "/" + std::string(module) + "/relay/" + std::to_string(relay);
}

std::string Topics::RelaySet(std::string_view module, unsigned relay) const
{
    return Relay(module, relay) + "/set";
}

std::string Topics::RelayPulse(std::string_view module, unsigned relay) const
{
    return Relay(module, relay) + "/pulse";
}

std::string Topics::Availability(std::string_view module) const
{
    return ModulesPrefix() + "/" + std::string(module) + "/availability";
}

std::string Topics::Bridge() const { return BridgeLevel("state"); }

std::string Topics::BridgeLevel(std::string_view level) const
{
    return base + "/bridge/" + instance + "/" + std::string(level);
}

std::string Topics::DiscoveryConfig(std::string_view component, std::string_view object_id) const
{
    return discovery_prefix + "/" + std::string(component) + "/purlane_" + instance + "/" +
           std::string(object_id) + "/config";
}

std::string Topics::DiscoveryStatus() const { return discovery_prefix + "/status"; }

// The '+' wildcards match any module and relay level; ParseCommandTopic then checks what arrives.
std::string Topics::AllSets() const { return ModulesPrefix() + "/+/relay/+/set"; }

std::string Topics::AllPulses() const { return ModulesPrefix() + "/+/relay/+/pulse"; }

std::optional<CommandTopic> ParseCommandTopic(std::string_view prefix, std::string_view topic)
{
    if (topic.size() <= prefix.size() + 1 || topic.substr(0, prefix.size()) != prefix ||
        topic[prefix.size()] != '/')
        return std::nullopt;
    std::string_view rest = topic.substr(prefix.size() + 1);
    std::string_view level[4];
    for (int i = 0; i < 4; ++i) {
        std::size_t slash = rest.find('/');
        // Exactly four levels must follow the prefix: the first three end in '/', and the last
        // does not. For example, "m1/relay/2/set" gives module "m1", relay "2", Set; the relay
        // level stays text here.
        if ((i < 3) != (slash != std::string_view::npos))
            return std::nullopt; // too few or too many levels
        level[i] = rest.substr(0, slash);
        if (i < 3)
            rest = rest.substr(slash + 1);
    }
    if (level[0].empty() || level[1] != "relay")
        return std::nullopt;
    CommandTopic out;
    if (level[3] == "set")
        out.action = CommandTopic::Action::Set;
    else if (level[3] == "pulse")
        out.action = CommandTopic::Action::Pulse;
    else
        return std::nullopt;
    out.module = std::string(level[0]);
    out.relay = std::string(level[2]);
    return out;
}

} // namespace purlaned
