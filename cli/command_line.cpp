/*
 * Parses the arguments and runs one command. A first pass finds --json and the command word, so
 * that even usage errors come out in the requested form and name that word. A second pass collects
 * --serial or --path and the plain words. The command is then looked up in kCommands and its
 * operands are counted and parsed. Only then is the module opened, except for list, and the
 * command run. Relay numbers are checked twice: against PRL_RELAYS_MAX before the open, and
 * against the chosen board's own count after it.
 */
#include "command_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "choose.h"
#include "commands.h"
#include "output.h"
#include "stop_signals.h"

// The project's version; the build passes it.
#ifndef PURLANE_VERSION
#define PURLANE_VERSION "unknown"
#endif

namespace purlane::cli {

namespace {

void Help()
{
    std::cout << "usage: purlane [--json] [--serial SERIAL | --path PATH] COMMAND\n"
                 "Switch and read USB relay modules: the two-relay module and the HID relay\n"
                 "boards with 1, 2, 4 or 8 relays.\n"
                 "\n"
                 "commands:\n"
                 "  status                 firmware version, serial number and every relay\n"
                 "  on N|all               switch relay N (or every relay) on, then read back\n"
                 "  off N|all              switch relay N (or every relay) off, then read back\n"
                 "  pulse N|all DURATION   on, wait DURATION, off; off also when\n"
                 "                         interrupted. DURATION: 500ms, 2s, 5m, 1h, 1m30s...\n"
                 "                         from 1ms up to a day (24h)\n"
                 "  read N                 state of one relay: on or off\n"
                 "  version                firmware version (a HID relay board has none)\n"
                 "  serial                 serial number (bytes outside printable ASCII as \\xHH)\n"
                 "  list                   every module: serial number, version, path, status,\n"
                 "                         kind and relay count\n"
                 "Relays are numbered from 1 to the board's relay count.\n"
                 "\n"
                 "options (before the command):\n"
                 "  --serial SERIAL        the module with this serial number\n"
                 "  --path PATH            the module at this device path (see 'list')\n"
                 "  --json                 print one JSON object, errors included\n"
                 "  --help                 show this help\n"
                 "  --version              show the version of purlane\n"
                 "With several modules present, a command that talks to a module needs\n"
                 "--serial or --path.\n"
                 "\n"
                 "exit status: 0 done, 1 module not found or a command failed,\n"
                 "2 usage error or no single module chosen\n";
}

enum class Command { Status, On, Off, Pulse, Read, Version, Serial, List };

struct CommandInfo {
    std::string_view name;
    Command command;
    // The exact number of words that must follow the command word; fewer or more is a usage error.
    size_t operands;
    std::string_view operand_help; // what the operands are, for a usage message
};

constexpr std::array<CommandInfo, 8> kCommands{{
    {"status", Command::Status, 0, ""},
    {"on", Command::On, 1, "the relay (1, 2, ... or all)"},
    {"off", Command::Off, 1, "the relay (1, 2, ... or all)"},
    {"pulse", Command::Pulse, 2, "the relay (1, 2, ... or all) and the duration (500ms, 2s, 1m30s)"},
    {"read", Command::Read, 1, "the relay (1, 2, ...)"},
    {"version", Command::Version, 0, ""},
    {"serial", Command::Serial, 0, ""},
    {"list", Command::List, 0, ""},
}};

// A relay operand: "1" to the most relays a board has, or "all" where
// allowed. Which relays the chosen board has is checked once it is open.
std::optional<RelayChoice> ParseRelay(std::string_view arg, bool all_allowed)
{
    // An empty RelayChoice is what this gives for "all"; read passes false, so "all" is refused
    // there.
    if (all_allowed && arg == "all")
        return RelayChoice{};
    // Each number's decimal text is compared with the argument, so "01", "+1" or " 1" match
    // nothing. Only 1 up to PRL_RELAYS_MAX are taken.
    for (unsigned relay = 1; relay <= PRL_RELAYS_MAX; relay++)
        if (arg == std::to_string(relay))
            return RelayChoice{relay};
    return std::nullopt;
}

// "1", "1 to 4": the relays of a board with @p count.
std::string RelayRange(unsigned count)
{
    // Example: a count of 1 gives "1", and a count of 4 gives "1 to 4".
    return count == 1 ? "1" : "1 to " + std::to_string(count);
}

} // namespace

// Reads one or more number-and-unit parts, each unit smaller than the one before, and sums them
// into a total from 1ms to 24h. Example "1m30s": from_chars reads 1, leaving the tail "m30s". "h"
// does not match, "ms" does not match "m3", and "m" does, so the total is 60000. Then 30 is read
// with the tail "s", 1000 is below 60000, and the total becomes 90000.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view arg)
{
    struct Unit {
        std::string_view name;
        unsigned long long ms;
    };
    // "ms" before "m", so that the longer name is taken
    constexpr std::array<Unit, 4> kUnits{{{"h", 3600000}, {"ms", 1}, {"m", 60000}, {"s", 1000}}};
    constexpr unsigned long long kDay = 24ull * 60 * 60 * 1000;
    unsigned long long total = 0;
    // Starting above a day lets any unit, h included, be the first part.
    unsigned long long last_unit = kDay + 1; // each unit smaller than the one before
    const char *p = arg.data();
    const char *const end = arg.data() + arg.size();
    if (p == end)
        return std::nullopt;
    while (p != end) {
        unsigned long long value = 0;
        auto [rest, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || rest == p) // no digits, or too many
            return std::nullopt;
        const std::string_view tail(rest, static_cast<size_t>(end - rest));
        const auto unit = std::find_if(kUnits.begin(), kUnits.end(),
                                       [&](const Unit &u) { return tail.starts_with(u.name); });
        // A number with no unit after it ("500") matches nothing. A repeated or growing unit
        // ("1s1s", "30s1m") fails the strictly-smaller test.
        if (unit == kUnits.end() || unit->ms >= last_unit)
            return std::nullopt;
        last_unit = unit->ms;
        // (kDay - total) / ms is the most of this unit that still fits in a day. Example: "25h"
        // fails because 25 > 86400000 / 3600000 = 24. "24h1ms" fails at the second part because 1
        // > 0.
        if (value > (kDay - total) / unit->ms) // past a day, without overflowing
            return std::nullopt;
        total += value * unit->ms;
        p = rest + unit->name.size();
    }
    // Parts that sum to zero ("0s", "0h0m") are refused, so the shortest pulse is 1ms.
    if (total == 0)
        return std::nullopt;
    return std::chrono::milliseconds(total);
}

namespace {

// Every usage error exits with kExitUsage and the code "usage", and points to --help.
int Usage(Report &report, const std::string &what)
{
    return report.Fail(kExitUsage, "usage", what + ": run 'purlane --help' for the commands");
}

} // namespace

int Main(int argc, char **argv)
{
    // argv[0], the program's own name, is left out.
    const std::vector<std::string_view> args(argv + 1, argv + argc);

    // --json anywhere (but not as the value of --serial or --path) shapes
    // even the usage errors, and their object names the command word given
    // (null when there is none), as every object does.
    bool json = false;
    std::optional<std::string_view> command;
    for (size_t i = 0; i < args.size(); i++) {
        // The next word is skipped as the option's value, so in "--serial list status" the word
        // "list" is not taken as the command.
        if (args[i] == "--serial" || args[i] == "--path")
            i++;
        else if (args[i] == "--json")
            json = true;
        else if (!command && !(args[i].size() > 1 && args[i][0] == '-'))
            command = args[i];
    }
    Report report(json);
    // Set before any check can fail, so every object, usage errors included, carries this field.
    report.Object()["command"] = command ? JsonBytes(AsBytes(*command)) : Json(nullptr);

    Choice choice;
    std::vector<std::string_view> words;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string_view a = args[i];
        if (a == "--json")
            continue;
        if (a == "--help" || a == "-h") {
            Help();
            return kExitDone;
        }
        if (a == "--version") {
            std::cout << "purlane " PURLANE_VERSION "\n";
            return kExitDone;
        }
        // Both "--serial X" and "--serial=X" are taken. Other words that merely begin with
        // "--serial" fall through to the unknown-option check.
        const bool is_serial = a == "--serial" || a.starts_with("--serial=");
        const bool is_path = a == "--path" || a.starts_with("--path=");
        if (is_serial || is_path) {
            const std::string_view option = is_serial ? "--serial" : "--path";
            // Options must come before the command word; one after it is refused rather than
            // ignored.
            if (!words.empty())
                return Usage(report, "put " + std::string(option) + " before the command");
            std::string value;
            // Only the "=" form is longer than the option name; the substr skips the "=".
            // "--path=" gives an empty value.
            if (a.size() > option.size()) {
                value = a.substr(option.size() + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return Usage(report, "a value must follow " + std::string(option));
            }
            // A second choice is refused even when it repeats the same option.
            if (choice.serial || choice.path)
                return Usage(report, "give one --serial or one --path, not more");
            (is_serial ? choice.serial : choice.path) = std::move(value);
            continue;
        }
        // A lone "-" is longer than nothing but not longer than one character, so it passes as a
        // word.
        if (a.size() > 1 && a[0] == '-')
            return Usage(report, "unknown option " + Quoted(a));
        words.push_back(a);
    }
    if (words.empty())
        return Usage(report, "no command given");

    const auto info = std::find_if(kCommands.begin(), kCommands.end(),
                                   [&](const CommandInfo &c) { return c.name == words[0]; });
    if (info == kCommands.end())
        return Usage(report, "unknown command " + Quoted(words[0]));
    // Too few operands: the message says what the command needs, from operand_help.
    if (words.size() < 1 + info->operands)
        return Usage(report, "name " + std::string(info->operand_help) + " after " +
                                 Quoted(words[0]));
    // Every extra word is quoted. Example: "on 1 2" has operands 1 and 3 words, and 3 is not more
    // than 2 + 1, so it reads "'2' is extra".
    if (words.size() > 1 + info->operands) {
        std::vector<std::string> extra;
        for (size_t i = 1 + info->operands; i < words.size(); i++)
            extra.push_back(Quoted(words[i]));
        return Usage(report, "too many arguments: " + Quoted(words[0]) + " takes " +
                                 (info->operands ? "only " + std::string(info->operand_help)
                                                 : std::string("no operand")) +
                                 ", and " + JoinAnd(extra) + (words.size() > 2 + info->operands
                                                         ? " are extra"
                                                         : " is extra"));
    }
    RelayChoice which;
    const bool read = info->command == Command::Read;
    // Each command with operands takes the relay as its first operand.
    if (info->operands) {
        const auto relay = ParseRelay(words[1], !read);
        if (!relay)
            return Usage(report, "relay must be " + RelayRange(PRL_RELAYS_MAX) +
                                     (read ? "" : " or all") + " (as many as the board has), not " +
                                     Quoted(words[1]));
        which = *relay;
    }
    std::chrono::milliseconds duration{0};
    // Only pulse has the duration, as its second operand.
    if (info->command == Command::Pulse) {
        const auto d = ParseDuration(words[2]);
        if (!d)
            return Usage(report, "the duration must be whole hours, minutes, seconds or "
                                 "milliseconds, or several from the largest down (1h, 5m, 2s, "
                                 "500ms, 1m30s), from 1ms up to a day (24h), not " +
                                     Quoted(words[2]));
        duration = *d;
    }

    // list runs before any module is opened, since it reports on all of them.
    if (info->command == Command::List)
        return List(choice, report);

    purlane::Module module;
    // OpenModule has already reported any failure; its status is passed on as the exit status.
    if (int status = OpenModule(choice, report, module); status != kExitDone)
        return status;
    // a relay the chosen board does not have: refused before any exchange
    if (!which.All() && which.relay > module.Relays())
        return Usage(report, std::string("this ") + prl_kind_name(module.Kind()) + " board has " +
                                 std::to_string(module.Relays()) +
                                 (module.Relays() == 1 ? " relay" : " relays") + ": relay must be " +
                                 RelayRange(module.Relays()) + (read ? "" : " or all") + ", not " +
                                 Quoted(words[1]));
    switch (info->command) {
    case Command::Status: return Status(module, report);
    case Command::On: return SwitchCommand(module, report, which, true);
    case Command::Off: return SwitchCommand(module, report, which, false);
    case Command::Read: return Read(module, report, which.relay);
    case Command::Version: return Version(module, report);
    case Command::Serial: return Serial(module, report);
    case Command::Pulse: {
        int stopped = 0;
        const int status = Pulse(module, report, which, duration, stopped);
        // A nonzero stopped means the pulse was cut short. The handle is dropped before EndBy is
        // given that value.
        if (stopped) {
            module = purlane::Module(); // closed before the end
            EndBy(stopped);
        }
        return status;
    }
    // Never reached, because list returned before the open. The case is here so that the switch
    // names every Command.
    case Command::List: break;
    }
    return kExitDone;
}

} // namespace purlane::cli
