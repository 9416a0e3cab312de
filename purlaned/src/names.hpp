// names.hpp - topic levels, module names and the service's topics.
#ifndef PURLANED_NAMES_HPP
#define PURLANED_NAMES_HPP

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "purlane_modules.h"

namespace purlaned {

// The most relays a board has; each board has its own count, 1 to this.
// Relay numbers are one digit in topics and object ids.
constexpr unsigned kMaxRelays = PRL_RELAYS_MAX;
static_assert(kMaxRelays <= 9);

// @p text as one topic level that any broker and Home Assistant accept:
// letters, digits, '-' and '_' kept, every other byte becomes '_'.
std::string SafeLevel(std::string_view text);

// True when @p serial is non-empty and every byte is printable ASCII.
bool PrintableSerial(std::span<const unsigned char> serial);

// The name of a module known by its device path only: "path-" and the path
// made safe, e.g. "/dev/hidraw3" -> "path-dev_hidraw3". The same path always
// gives the same name; a very long path is cut, with a hash of the whole
// path appended so that two long paths stay apart.
std::string PathName(std::string_view path);

// The name of a module known by its serial number: the serial number made
// safe (SafeLevel), and "serial-" before it when it would start with
// "path-" or "serial-" itself. So no serial number, whatever it holds, can
// give a name that PathName gives, and two different safe forms never give
// one name.
std::string SerialName(std::string_view safe_serial);

// Neither a module nor an instance may be named this: "<base>/bridge/..." is
// where the services report themselves.
constexpr std::string_view kReservedName = "bridge";

// A base topic or discovery prefix as accepted: one or more non-empty
// levels separated by '/', no wildcards, no NUL, at most 128 bytes.
bool ValidTopicPrefix(std::string_view prefix);

// The topics of one service. Every module topic holds the service's
// instance name, "<base>/<instance>/<module>/...": one broker can serve
// several services, and two hosts may each have a module of one serial
// number (or at one device path).
struct Topics {
    std::string base = "purlane";
    std::string discovery_prefix = "homeassistant";
    std::string instance;

    std::string Relay(std::string_view module, unsigned relay) const;
    std::string RelaySet(std::string_view module, unsigned relay) const;
    std::string RelayPulse(std::string_view module, unsigned relay) const;
    std::string Availability(std::string_view module) const;
    std::string Bridge() const;
    // "<base>/bridge/<instance>/<level>": the service's own topics.
    std::string BridgeLevel(std::string_view level) const;
    // Home Assistant discovery: "<prefix>/<component>/purlane_<instance>/<object>/config",
    // the instance's own node in the discovery tree.
    std::string DiscoveryConfig(std::string_view component, std::string_view object_id) const;
    std::string DiscoveryStatus() const;
    // The two subscriptions for commands.
    std::string AllSets() const;
    std::string AllPulses() const;
    // "<base>/<instance>", the first levels of every module topic.
    std::string ModulesPrefix() const;
};

// A command topic taken apart: "<prefix>/<module>/relay/<relay>/set|pulse",
// the prefix being Topics::ModulesPrefix().
struct CommandTopic {
    enum class Action { Set, Pulse };
    std::string module;
    std::string relay; // as written; not yet checked
    Action action;
};

// Nullopt when @p topic is not a command topic under @p prefix.
std::optional<CommandTopic> ParseCommandTopic(std::string_view prefix, std::string_view topic);

} // namespace purlaned

#endif
