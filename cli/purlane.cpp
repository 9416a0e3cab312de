// purlane - switch and read the two-relay USB module from the command line.
//
//   purlane [--json] [--serial S | --path P] COMMAND [OPERANDS]
//
// Commands: status, on 1|2|all, off 1|2|all, pulse 1|2|all DURATION,
// read 1|2, version, serial, list. Also --help and --version.
//
// Every run lists or opens what it needs, does its work and closes, so
// nothing stays open between runs. The tool drives the module through the
// module interface of purlane.hpp: every failure comes with a result code,
// and every error line names its reason.
//
// Choosing the module: --serial or --path names one. Without either, a
// command that talks to a module refuses to guess when several are present
// (switching the wrong board can switch mains power) and names the serial
// numbers it found.
//
// Exit status: 0 done, 1 module not found or a command failed, 2 usage
// error or no single module chosen. An interrupted pulse switches its relays
// off, then ends by the signal that interrupted it (POSIX) or with 1
// (Windows). With --json, stdout gets exactly one JSON object per run,
// errors included.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "purlane.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <sys/select.h>
#include <unistd.h>
#endif

// Where `cmake --install` puts the udev rule; the build passes the real path.
#ifndef PURLANE_UDEV_RULE
#define PURLANE_UDEV_RULE "/usr/lib/udev/rules.d/70-purlane.rules"
#endif
// The project's version; the build passes it.
#ifndef PURLANE_VERSION
#define PURLANE_VERSION "unknown"
#endif

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

using Json = nlohmann::ordered_json;
using Bytes = std::span<const unsigned char>;

Bytes AsBytes(std::string_view s)
{
    return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

// ---- output -----------------------------------------------------------------

// Bytes for a terminal: printable ASCII as is, a backslash doubled, anything
// else as \xHH, so that a strange serial number cannot upset the terminal
// (and a tab cannot split a column of `list`).
std::string TextBytes(Bytes s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Bytes as a JSON string: byte n becomes code point U+00nn, so that any
// serial number the module sends is valid JSON; the ASCII-only dump writes
// the control characters, DEL and everything above as \u00XX.
Json JsonBytes(Bytes s)
{
    std::string utf8;
    for (unsigned char c : s) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

const char *StateName(std::optional<bool> on)
{
    return !on ? "unknown" : *on ? "on" : "off";
}

// The run's result: with --json one object on stdout, written at the end;
// without, text lines as they come. Failures always get one line on stderr.
class Report {
public:
    explicit Report(bool json) : json_(json) {}

    bool IsJson() const { return json_; }
    Json &Object() { return object_; }

    // Text for stdout (ignored with --json).
    void Line(const std::string &text)
    {
        if (!json_)
            std::cout << text << '\n';
    }
    void Flush() { std::cout.flush(); }

    void Relay(unsigned relay, std::optional<bool> on)
    {
        object_["relay" + std::to_string(relay)] = StateName(on);
        Line("relay " + std::to_string(relay) + ": " + StateName(on));
    }

    int Done()
    {
        if (json_) {
            object_["ok"] = true;
            Print();
        }
        return kExitDone;
    }

    // @p kind is a short machine-readable reason for the JSON "error" field.
    int Fail(int status, std::string_view kind, const std::string &message)
    {
        std::cout.flush();
        std::cerr << "purlane: " << message << std::endl;
        if (json_) {
            object_["ok"] = false;
            object_["error"] = kind;
            object_["message"] = message;
            Print();
        }
        return status;
    }

private:
    void Print()
    {
        std::cout << object_.dump(-1, ' ', true, Json::error_handler_t::replace) << std::endl;
    }

    bool json_;
    Json object_ = Json::object();
};

// ---- reasons ------------------------------------------------------------------

using purlane::Errc;

// A stable name of a result code, for JSON: the library's own.
std::string CodeName(std::error_code ec)
{
    if (!ec)
        return "ok";
    if (ec.category() == purlane::Category())
        return prl_result_name(ec.value());
    return "error-" + std::to_string(ec.value());
}

// What to do about a failed exchange with an open module.
std::string Advice(std::error_code ec)
{
    if (ec == Errc::Busy)
        return "another program is using the module: retry when it is done";
    if (ec == Errc::Unplugged)
        return "plug the module in again and retry";
    return "check the cable and retry";
}

// ---- Linux: a module the user may not open -------------------------------------

// A hidraw node of the module (HID_ID bus 0003, vendor 04D8, product 003F in
// its uevent) that this user cannot open for reading and writing, or "" when
// there is none. @p sysfs is the hidraw class folder (/sys/class/hidraw) and
// @p dev the folder of the nodes (/dev). The library reports a refused open
// as such; this covers the case where the system did not even list it.
std::string FindLockedModule([[maybe_unused]] const std::filesystem::path &sysfs,
                             [[maybe_unused]] const std::filesystem::path &dev)
{
#if defined(__linux__)
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(sysfs, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("hidraw"))
            continue;
        std::ifstream uevent(entry.path() / "device" / "uevent");
        std::string line;
        while (std::getline(uevent, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // the kernel writes the IDs in upper-case hex
            if (line == "HID_ID=0003:000004D8:0000003F") {
                const std::string node = (dev / name).string();
                if (access(node.c_str(), R_OK | W_OK) != 0 && errno == EACCES)
                    return node;
                break;
            }
        }
    }
#endif
    return "";
}

#if defined(__linux__)
// The folders udev reads its rules from, in the order it prefers a file of
// a given name: PURLANE_UDEV_RULES_DIRS (folders separated by ':') when set,
// else the system's folders and the folder the rule was installed to.
std::vector<std::filesystem::path> UdevRuleFolders()
{
    std::vector<std::filesystem::path> folders;
    if (const char *env = std::getenv("PURLANE_UDEV_RULES_DIRS"); env && *env) {
        std::string_view rest = env;
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            if (colon != 0)
                folders.emplace_back(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
        }
        return folders;
    }
    folders = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
               "/lib/udev/rules.d"};
    const std::filesystem::path installed = std::filesystem::path(PURLANE_UDEV_RULE).parent_path();
    if (std::find(folders.begin(), folders.end(), installed) == folders.end())
        folders.push_back(installed);
    return folders;
}

// The udev rule file that is in force, or "" when there is none. The first
// folder that holds a file of the rule's name decides, as for udev: a rule
// masked there (a link to /dev/null, an empty file) is none.
std::string InstalledUdevRule()
{
    const std::string name = std::filesystem::path(PURLANE_UDEV_RULE).filename().string();
    for (const std::filesystem::path &folder : UdevRuleFolders()) {
        std::error_code ec;
        const std::filesystem::path rule = folder / name;
        if (!std::filesystem::exists(std::filesystem::symlink_status(rule, ec)))
            continue;
        const bool in_force = std::filesystem::is_regular_file(std::filesystem::status(rule, ec)) &&
                              std::filesystem::file_size(rule, ec) > 0 && !ec;
        return in_force ? rule.string() : "";
    }
    return "";
}
#endif

std::string PermissionMessage(const std::string &node, std::error_code ec)
{
    std::string message = "no permission to open the relay module " + node + " (" + ec.message() + "): ";
#if defined(__linux__)
    const std::string rule = InstalledUdevRule();
    if (rule.empty())
        return message + "the udev rule that gives access to it is not installed; install it as " +
               PURLANE_UDEV_RULE + " and plug the module in again";
    return message + "the udev rule " + rule +
           " gives access to the user logged in at the machine and to the group 'purlane'; "
           "plug the module in again, and if that does not help, log out and in again, or add "
           "yourself to the group (sudo usermod -aG purlane $USER) and log in again";
#else
    return message + "close any program that holds it, or ask an administrator for access";
#endif
}

// "a", "a and b", "a, b and c"
std::string JoinAnd(const std::vector<std::string> &items)
{
    std::string out;
    for (size_t i = 0; i < items.size(); i++)
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

// ---- choosing and opening the module ---------------------------------------------

struct Choice {
    std::optional<std::string> serial;
    std::optional<std::string> path;
};

// How a listed module is named in a message: its serial number, or where it
// is and why it could not be asked.
std::string Describe(const purlane::ModuleInfo &m, bool with_path)
{
    if (m.status)
        return "? (" + m.path + ": " + m.status.message() + ")";
    std::string name = "'" + TextBytes(m.serial) + "'";
    return with_path ? name + " at " + m.path : name;
}

std::string DescribeAll(const std::vector<purlane::ModuleInfo> &modules)
{
    std::string out;
    for (const purlane::ModuleInfo &m : modules) {
        // the path only where the serial number does not tell them apart
        const bool shared = std::count_if(modules.begin(), modules.end(), [&](const auto &o) {
                                return !o.status && o.serial == m.serial;
                            }) > 1;
        out += (out.empty() ? "" : ", ") + Describe(m, shared);
    }
    return out;
}

// The JSON "error" of a module that was there but could not be opened.
std::string OpenKind(std::error_code ec)
{
    if (ec == Errc::NotIdentified || ec == Errc::Timeout || ec == Errc::UnexpectedReply)
        return "no-answer";
    return CodeName(ec);
}

// A module that was there but could not be opened.
int OpenFailed(Report &report, std::error_code ec, const std::string &path)
{
    const std::string reason = " (" + ec.message() + ")";
    if (ec == Errc::PermissionDenied)
        return report.Fail(kExitFailed, "permission", PermissionMessage(path, ec));
    if (OpenKind(ec) == "no-answer")
        return report.Fail(kExitFailed, "no-answer",
                           "the relay module was found but did not identify itself" + reason +
                               ": unplug it, plug it in again and retry");
    if (ec == Errc::Busy)
        return report.Fail(kExitFailed, "busy",
                           "the relay module is busy" + reason +
                               ": another program is using it; retry when it is done");
    if (ec == Errc::Unplugged)
        return report.Fail(kExitFailed, "unplugged",
                           "the relay module went away while it was opened" + reason +
                               ": plug it in again and retry");
    return report.Fail(kExitFailed, CodeName(ec),
                       "relay module not found or could not be opened" + reason +
                           ": check that it is plugged in and check the USB cable");
}

// No module at all: perhaps one this user may not open.
int NotFound(Report &report, std::error_code ec)
{
    const std::string node = FindLockedModule("/sys/class/hidraw", "/dev");
    if (!node.empty())
        return report.Fail(kExitFailed, "permission",
                           PermissionMessage(node, make_error_code(Errc::PermissionDenied)));
    return report.Fail(kExitFailed, "not-found",
                       "relay module not found (" + ec.message() +
                           "): check that it is plugged in and check the USB cable");
}

// Opens the module the run is about into @p module; on failure reports why
// and returns the exit status.
int OpenModule(const Choice &choice, Report &report, purlane::Module &module)
{
    std::error_code ec;
    if (choice.path) {
        module = purlane::Module::OpenPath(*choice.path, ec);
        if (ec == Errc::NotFound)
            return report.Fail(kExitFailed, "not-found",
                               "no relay module at '" + *choice.path + "' (" + ec.message() +
                                   "): 'purlane list' shows the modules present");
        return ec ? OpenFailed(report, ec, *choice.path) : kExitDone;
    }

    if (choice.serial) {
        module = purlane::Module::OpenSerial(*choice.serial, ec);
        if (!ec)
            return kExitDone;
        const std::string serial = "'" + TextBytes(AsBytes(*choice.serial)) + "'";
        if (ec == Errc::Busy) // listing would wait for it again
            return report.Fail(kExitFailed, "busy",
                               "a module that may be the relay module with the serial number " +
                                   serial + " could not be asked: " + ec.message() +
                                   "; retry when that program is done with it");
        std::error_code list_ec;
        const auto modules = purlane::ListModules(list_ec);
        const std::string present =
            "present: " + (modules.empty() ? std::string("none") : DescribeAll(modules));
        if (ec == Errc::Ambiguous) {
            std::vector<std::string> paths;
            for (const purlane::ModuleInfo &m : modules)
                if (!m.status && m.SerialText() == *choice.serial)
                    paths.push_back(m.path);
            if (paths.size() < 2) // changed since: say what the library said
                return report.Fail(kExitUsage, "duplicate-serial",
                                   "more than one relay module has the serial number " + serial +
                                       ": choose one with --path PATH ('purlane list' shows them)");
            return report.Fail(kExitUsage, "duplicate-serial",
                               std::to_string(paths.size()) +
                                   " relay modules have the serial number " + serial + ", at " +
                                   JoinAnd(paths) + ": choose one with --path, for example --path " +
                                   paths.front());
        }
        if (ec == Errc::NotFound)
            return report.Fail(kExitFailed, "not-found",
                               "no relay module has the serial number " + serial + " (" +
                                   ec.message() + "); " + present);
        // A module that could not be asked may be the one asked for.
        if (ec == Errc::PermissionDenied) { // the library names no path: the list does
            const auto locked = std::find_if(modules.begin(), modules.end(),
                                             [&](const auto &m) { return m.status == ec; });
            return OpenFailed(report, ec, locked == modules.end() ? "?" : locked->path);
        }
        return report.Fail(kExitFailed, OpenKind(ec),
                           "no relay module that answered has the serial number " + serial +
                               ", and a module that may be it could not be asked (" +
                               ec.message() + "): " +
                               (OpenKind(ec) == "no-answer"
                                    ? "unplug that module, plug it in again and retry; "
                                    : "check that it is plugged in and check the USB cable; ") +
                               present);
    }

    const auto modules = purlane::ListModules(ec);
    if (ec || modules.empty())
        return NotFound(report, ec ? ec : make_error_code(Errc::NotFound));
    if (modules.size() > 1)
        return report.Fail(kExitUsage, "several-modules",
                           std::to_string(modules.size()) + " relay modules found (" +
                               DescribeAll(modules) +
                               "): choose one with --serial SERIAL (or --path PATH)");
    const purlane::ModuleInfo &only = modules.front();
    // One that did not identify itself for the list would only fail the same
    // way again (a silent one after another wait for its reply).
    if (!only.identified && only.status)
        return OpenFailed(report, only.status, only.path);
    module = purlane::Module::OpenPath(only.path, ec);
    if (ec == Errc::NotFound) // gone since the list
        return NotFound(report, ec);
    return ec ? OpenFailed(report, ec, only.path) : kExitDone;
}

// ---- commands ---------------------------------------------------------------------

// Relays named by an operand: bit 0 relay 1, bit 1 relay 2.
using RelayMask = unsigned;

std::vector<unsigned> Relays(RelayMask mask)
{
    std::vector<unsigned> out;
    for (unsigned relay = 1; relay <= 2; relay++)
        if (mask & (1u << (relay - 1)))
            out.push_back(relay);
    return out;
}

// The first failure of a command, kept for its error line.
struct FirstFailure {
    std::string what;
    std::error_code ec; // empty: the module answered, but not as asked

    void Note(std::string w, std::error_code e = {})
    {
        if (what.empty()) {
            what = std::move(w);
            ec = e;
        }
    }
    explicit operator bool() const { return !what.empty(); }
};

int CommandFailed(Report &report, const std::string &message, std::error_code ec)
{
    return report.Fail(kExitFailed, "command-failed", message + ": " + Advice(ec));
}

int Status(purlane::Module &m, Report &report)
{
    FirstFailure failure;
    unsigned version = 0;
    std::error_code version_ec = m.Version(version);
    if (version_ec)
        failure.Note("version: " + version_ec.message(), version_ec);
    else if (version == 0)
        failure.Note("it reported version 0"); // no firmware has version 0

    std::array<unsigned char, PRL_SERIAL_MAX> serial{};
    size_t length = 0;
    std::error_code serial_ec = m.Serial(serial, length);
    if (serial_ec)
        failure.Note("serial number: " + serial_ec.message(), serial_ec);
    const Bytes serial_bytes(serial.data(), serial_ec ? 0 : length);

    std::array<std::optional<bool>, 2> relays;
    for (unsigned relay = 1; relay <= 2; relay++) {
        bool on = false;
        if (std::error_code ec = m.GetRelay(relay, on))
            failure.Note("relay " + std::to_string(relay) + ": " + ec.message(), ec);
        else
            relays[relay - 1] = on;
    }

    report.Object()["version"] = version_ec ? Json(nullptr) : Json(version);
    report.Object()["serial"] = serial_ec ? Json(nullptr) : JsonBytes(serial_bytes);
    report.Line("version: " + (version_ec ? std::string("unknown") : std::to_string(version)));
    report.Line("serial: " + (serial_ec ? std::string("unknown") : TextBytes(serial_bytes)));
    for (unsigned relay = 1; relay <= 2; relay++)
        report.Relay(relay, relays[relay - 1]);
    if (failure)
        return CommandFailed(report,
                             "the relay module did not answer every question (" + failure.what + ")",
                             failure.ec);
    return report.Done();
}

// Switches the relays in @p mask and reads each back: a relay is done only
// when the module confirmed the switch and the relay now reads as asked.
// Every relay is tried even when one fails. Returns the first failure.
FirstFailure Switch(purlane::Module &m, Report &report, RelayMask mask, bool on)
{
    FirstFailure failure;
    for (unsigned relay : Relays(mask)) {
        const std::string name =
            "relay " + std::to_string(relay) + " was not switched " + (on ? "on" : "off");
        std::error_code set_ec = m.SetRelay(relay, on);
        bool state = false;
        std::error_code get_ec = m.GetRelay(relay, state);
        report.Relay(relay, get_ec ? std::nullopt : std::optional<bool>(state));
        if (set_ec)
            failure.Note(name + " (the module did not confirm: " + set_ec.message() + ")", set_ec);
        else if (get_ec)
            failure.Note(name + " (reading it back failed: " + get_ec.message() + ")", get_ec);
        else if (state != on)
            failure.Note(name + " (the module reads it as not switched)");
    }
    return failure;
}

int SwitchCommand(purlane::Module &m, Report &report, RelayMask mask, bool on)
{
    FirstFailure failure = Switch(m, report, mask, on);
    return failure ? CommandFailed(report, failure.what, failure.ec) : report.Done();
}

int Read(purlane::Module &m, Report &report, unsigned relay)
{
    bool on = false;
    std::error_code ec = m.GetRelay(relay, on);
    if (report.IsJson())
        report.Relay(relay, ec ? std::nullopt : std::optional<bool>(on));
    else if (!ec)
        report.Line(StateName(on));
    if (ec)
        return CommandFailed(report,
                             "reading relay " + std::to_string(relay) + " failed (" +
                                 ec.message() + ")",
                             ec);
    return report.Done();
}

int Version(purlane::Module &m, Report &report)
{
    unsigned version = 0;
    std::error_code ec = m.Version(version);
    if (ec || version == 0)
        return CommandFailed(report,
                             "the relay module did not report its version (" +
                                 (ec ? ec.message() : std::string("it reported 0")) + ")",
                             ec);
    report.Object()["version"] = version;
    report.Line(std::to_string(version));
    return report.Done();
}

int Serial(purlane::Module &m, Report &report)
{
    std::array<unsigned char, PRL_SERIAL_MAX> serial{};
    size_t length = 0;
    if (std::error_code ec = m.Serial(serial, length))
        return CommandFailed(report,
                             "the relay module did not report its serial number (" +
                                 ec.message() + ")",
                             ec);
    const Bytes bytes(serial.data(), length);
    report.Object()["serial"] = JsonBytes(bytes);
    report.Line(TextBytes(bytes));
    return report.Done();
}

// Every module present, one line (or one JSON entry) each. --serial or
// --path keeps only the modules that match.
int List(const Choice &choice, Report &report)
{
    std::error_code ec;
    auto modules = purlane::ListModules(ec);
    if (ec)
        return report.Fail(kExitFailed, CodeName(ec),
                           "the modules could not be listed (" + ec.message() +
                               "): check that the HID devices can be read");
    std::erase_if(modules, [&](const purlane::ModuleInfo &m) {
        return (choice.path && m.path != *choice.path) ||
               (choice.serial && (m.status || m.SerialText() != *choice.serial));
    });
    if (modules.empty() && (choice.path || choice.serial))
        return report.Fail(kExitFailed, "not-found",
                           "no relay module has " +
                               (choice.path ? "the path '" + *choice.path + "'"
                                            : "the serial number '" +
                                                  TextBytes(AsBytes(*choice.serial)) + "'"));
    Json list = Json::array();
    for (const purlane::ModuleInfo &m : modules) {
        const bool asked = !m.status;
        list.push_back({{"serial", asked ? JsonBytes(m.serial) : Json(nullptr)},
                        {"version", asked ? Json(m.version) : Json(nullptr)},
                        {"path", m.path},
                        {"identified", m.identified},
                        {"status", CodeName(m.status)}});
        report.Line((asked ? TextBytes(m.serial) : "-") + '\t' +
                    (asked ? std::to_string(m.version) : "-") + '\t' + m.path + '\t' +
                    (asked ? "identified" : m.status.message()));
    }
    report.Object()["modules"] = std::move(list);
    if (modules.empty() && !report.IsJson()) {
        // for the person at the terminal; stdout stays empty for scripts
        const std::string node = FindLockedModule("/sys/class/hidraw", "/dev");
        std::cerr << "purlane: "
                  << (node.empty() ? "no relay module found: check that it is plugged in and "
                                     "check the USB cable"
                                   : "no relay module could be listed; " +
                                         PermissionMessage(node, make_error_code(
                                                                     Errc::PermissionDenied)))
                  << std::endl;
    }
    return report.Done();
}

// ---- pulse: a wait that a stop signal ends -------------------------------------------

#if defined(_WIN32)
// Ctrl-C, Ctrl-Break and closing the console end the wait. The handler runs
// on a thread of its own; for a closing console the system ends the process
// when the handler returns, so it waits (a little) for the relays to be off.
std::atomic<int> g_stop_signal{0};
HANDLE g_stop_event = nullptr;
HANDLE g_done_event = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    g_stop_signal = type == CTRL_C_EVENT ? 1 : type == CTRL_BREAK_EVENT ? 2 : 3;
    SetEvent(g_stop_event);
    if (type == CTRL_CLOSE_EVENT)
        WaitForSingleObject(g_done_event, 4000);
    return TRUE;
}

class StopSignals {
public:
    StopSignals()
    {
        // both live as long as the process: the handler thread may use them
        // until the end
        g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_done_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    }
    ~StopSignals() { Finish(); }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Waits @p duration; true when the time passed, false when a stop came.
    bool Wait(std::chrono::milliseconds duration)
    {
        return g_stop_signal == 0 &&
               WaitForSingleObject(g_stop_event, static_cast<DWORD>(duration.count())) ==
                   WAIT_TIMEOUT;
    }
    // Stops catching; returns what came (0 nothing).
    int Finish()
    {
        if (!finished_) {
            finished_ = true;
            SetConsoleCtrlHandler(OnConsoleControl, FALSE);
            SetEvent(g_done_event);
        }
        return g_stop_signal;
    }
    static std::string Name(int stop)
    {
        return stop == 1 ? "Ctrl-C" : stop == 2 ? "Ctrl-Break" : "the console closing";
    }

private:
    bool finished_ = false;
};

[[noreturn]] void EndBy(int) { std::exit(kExitFailed); }
#else
// SIGINT, SIGTERM and SIGHUP end the wait. They are blocked for the whole
// pulse, so that none interrupts an exchange with the module, and let in only
// while waiting. Signals the caller set to be ignored stay ignored.
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void OnStopSignal(int signal) { g_stop_signal = signal; }

class StopSignals {
public:
    StopSignals()
    {
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        sigset_t block;
        sigemptyset(&block);
        for (size_t i = 0; i < kSignals.size(); i++) {
            sigaction(kSignals[i], nullptr, &old_[i]);
            if (old_[i].sa_handler == SIG_IGN)
                continue;
            sigaction(kSignals[i], &action, nullptr);
            sigaddset(&block, kSignals[i]);
        }
        sigprocmask(SIG_BLOCK, &block, &old_mask_);
        wait_mask_ = old_mask_;
        for (int s : kSignals)
            sigdelset(&wait_mask_, s);
    }
    ~StopSignals() { Finish(); }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Waits @p duration; true when the time passed, false when a stop came.
    bool Wait(std::chrono::milliseconds duration)
    {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + duration;
        while (g_stop_signal == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
            if (left.count() <= 0)
                return true;
            struct timespec ts {};
            ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
            pselect(0, nullptr, nullptr, nullptr, &ts, &wait_mask_);
        }
        return false;
    }
    // Stops catching: a stop signal still pending is taken first. Returns the
    // signal that came (0 none).
    int Finish()
    {
        if (!finished_) {
            finished_ = true;
            sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
            for (size_t i = 0; i < kSignals.size(); i++)
                sigaction(kSignals[i], &old_[i], nullptr);
        }
        return g_stop_signal;
    }
    static std::string Name(int signal)
    {
        return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    }

private:
    static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, 3> old_{};
    sigset_t old_mask_{};
    sigset_t wait_mask_{};
    bool finished_ = false;
};

// Ends the process by @p signal, as the caller (a shell loop) expects of a
// program stopped with Ctrl-C.
[[noreturn]] void EndBy(int signal)
{
    std::cout.flush();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::exit(kExitFailed);
}
#endif

// Switches the relays on, waits, switches them off. A stop signal at any
// point ends the wait early; the relays are switched off all the same, and
// so they are when switching on failed (the module may have switched while
// its confirmation was lost). Sets @p stopped to the signal that came, when
// the relays are off again.
int Pulse(purlane::Module &m, Report &report, RelayMask mask, std::chrono::milliseconds duration,
          int &stopped)
{
    StopSignals stop;
    FirstFailure on = Switch(m, report, mask, true);
    report.Flush(); // a caller watching the output sees the relays on
    if (!on)
        stop.Wait(duration);
    FirstFailure off = Switch(m, report, mask, false);
    const int signal = stop.Finish();
    report.Object()["duration_ms"] = duration.count();
    if (off) // the one failure that leaves a relay on: no signal hides it
        return CommandFailed(report, off.what, off.ec);
    stopped = signal;
    if (on)
        return CommandFailed(report, on.what + "; switched off again", on.ec);
    if (stopped)
        return report.Fail(kExitFailed, "interrupted",
                           "the pulse was cut short by " + StopSignals::Name(stopped) +
                               ": the relays are off again");
    return report.Done();
}

// ---- command line -------------------------------------------------------------------

void Help()
{
    std::cout << "usage: purlane [--json] [--serial SERIAL | --path PATH] COMMAND\n"
                 "Switch and read the two-relay USB module.\n"
                 "\n"
                 "commands:\n"
                 "  status                 firmware version, serial number and both relays\n"
                 "  on 1|2|all             switch a relay (or both) on, then read it back\n"
                 "  off 1|2|all            switch a relay (or both) off, then read it back\n"
                 "  pulse 1|2|all DURATION on, wait DURATION, off; off also when\n"
                 "                         interrupted. DURATION: 500ms, 2s, 5m, 1h, 1m30s...\n"
                 "                         from 1ms up to a day (24h)\n"
                 "  read 1|2               state of one relay: on or off\n"
                 "  version                firmware version\n"
                 "  serial                 serial number (bytes outside printable ASCII as \\xHH)\n"
                 "  list                   every module: serial number, version, path, status\n"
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
    size_t operands;
    std::string_view operand_help; // what the operands are, for a usage message
};

constexpr std::array<CommandInfo, 8> kCommands{{
    {"status", Command::Status, 0, ""},
    {"on", Command::On, 1, "the relay (1, 2 or all)"},
    {"off", Command::Off, 1, "the relay (1, 2 or all)"},
    {"pulse", Command::Pulse, 2, "the relay (1, 2 or all) and the duration (500ms, 2s, 1m30s)"},
    {"read", Command::Read, 1, "the relay (1 or 2)"},
    {"version", Command::Version, 0, ""},
    {"serial", Command::Serial, 0, ""},
    {"list", Command::List, 0, ""},
}};

// Relay operand: 1 -> 1, 2 -> 2, "all" -> 3 where allowed; 0 otherwise.
RelayMask ParseRelay(std::string_view arg, bool all_allowed)
{
    if (arg == "1")
        return 1;
    if (arg == "2")
        return 2;
    if (all_allowed && arg == "all")
        return 3;
    return 0;
}

// A duration: whole hours, minutes, seconds or milliseconds ("1h", "5m",
// "2s", "500ms"), or several of them from the largest unit down, each once
// ("1h30m", "1m30s", "2s500ms"); from 1 ms to one day in all.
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
        if (unit == kUnits.end() || unit->ms >= last_unit)
            return std::nullopt;
        last_unit = unit->ms;
        if (value > (kDay - total) / unit->ms) // past a day, without overflowing
            return std::nullopt;
        total += value * unit->ms;
        p = rest + unit->name.size();
    }
    if (total == 0)
        return std::nullopt;
    return std::chrono::milliseconds(total);
}

int Usage(Report &report, const std::string &what)
{
    return report.Fail(kExitUsage, "usage", what + ": run 'purlane --help' for the commands");
}

std::string Quoted(std::string_view s)
{
    return "'" + TextBytes(AsBytes(s)) + "'";
}

int Main(int argc, char **argv)
{
    const std::vector<std::string_view> args(argv + 1, argv + argc);

    // --json anywhere (but not as the value of --serial or --path) shapes
    // even the usage errors, and their object names the command word given
    // (null when there is none), as every object does.
    bool json = false;
    std::optional<std::string_view> command;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--serial" || args[i] == "--path")
            i++;
        else if (args[i] == "--json")
            json = true;
        else if (!command && !(args[i].size() > 1 && args[i][0] == '-'))
            command = args[i];
    }
    Report report(json);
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
        const bool is_serial = a == "--serial" || a.starts_with("--serial=");
        const bool is_path = a == "--path" || a.starts_with("--path=");
        if (is_serial || is_path) {
            const std::string_view option = is_serial ? "--serial" : "--path";
            if (!words.empty())
                return Usage(report, "put " + std::string(option) + " before the command");
            std::string value;
            if (a.size() > option.size()) {
                value = a.substr(option.size() + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return Usage(report, "a value must follow " + std::string(option));
            }
            if (choice.serial || choice.path)
                return Usage(report, "give one --serial or one --path, not more");
            (is_serial ? choice.serial : choice.path) = std::move(value);
            continue;
        }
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
    if (words.size() < 1 + info->operands)
        return Usage(report, "name " + std::string(info->operand_help) + " after " +
                                 Quoted(words[0]));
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
    RelayMask mask = 0;
    if (info->operands) {
        const bool read = info->command == Command::Read;
        mask = ParseRelay(words[1], !read);
        if (mask == 0)
            return Usage(report, std::string(read ? "relay must be 1 or 2, not "
                                                  : "relay must be 1, 2 or all, not ") +
                                     Quoted(words[1]));
    }
    std::chrono::milliseconds duration{0};
    if (info->command == Command::Pulse) {
        const auto d = ParseDuration(words[2]);
        if (!d)
            return Usage(report, "the duration must be whole hours, minutes, seconds or "
                                 "milliseconds, or several from the largest down (1h, 5m, 2s, "
                                 "500ms, 1m30s), from 1ms up to a day (24h), not " +
                                     Quoted(words[2]));
        duration = *d;
    }

    if (info->command == Command::List)
        return List(choice, report);

    purlane::Module module;
    if (int status = OpenModule(choice, report, module); status != kExitDone)
        return status;
    switch (info->command) {
    case Command::Status: return Status(module, report);
    case Command::On: return SwitchCommand(module, report, mask, true);
    case Command::Off: return SwitchCommand(module, report, mask, false);
    case Command::Read: return Read(module, report, mask);
    case Command::Version: return Version(module, report);
    case Command::Serial: return Serial(module, report);
    case Command::Pulse: {
        int stopped = 0;
        const int status = Pulse(module, report, mask, duration, stopped);
        if (stopped) {
            module = purlane::Module(); // closed before the end
            EndBy(stopped);
        }
        return status;
    }
    case Command::List: break;
    }
    return kExitDone;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return Main(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "purlane: " << e.what() << std::endl;
        return kExitFailed;
    }
}
