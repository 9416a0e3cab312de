#include "choose.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#if !defined(_WIN32)
#include <unistd.h>
#endif

// Where `cmake --install` puts the udev rule; the build passes the real path.
#ifndef PURLANE_UDEV_RULE
#define PURLANE_UDEV_RULE "/usr/lib/udev/rules.d/70-purlane.rules"
#endif

namespace purlane::cli {

using purlane::Errc;

// ---- Linux: a module the user may not open -------------------------------------

#if defined(__linux__)
namespace {

// Whether a hidraw device's uevent names a board this library drives: the
// module by its USB ids; a HID relay board by its ids, which other V-USB
// devices share, and its product string, which the kernel puts at the end
// of HID_NAME (after the maker's name and a space when there is one).
bool IsBoard(std::istream &uevent)
{
    std::string line;
    std::string id;
    std::string name;
    while (std::getline(uevent, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("HID_ID="))
            id = line.substr(7);
        else if (line.starts_with("HID_NAME="))
            name = line.substr(9);
    }
    // the kernel writes the IDs in upper-case hex
    if (id == "0003:000004D8:0000003F")
        return true;
    if (id != "0003:000016C0:000005DF")
        return false;
    for (const char *product : {"USBRelay1", "USBRelay2", "USBRelay4", "USBRelay8"})
        if (name == product || name.ends_with(std::string(" ") + product))
            return true;
    return false;
}

} // namespace
#endif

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
        if (!IsBoard(uevent))
            continue;
        const std::string node = (dev / name).string();
        if (access(node.c_str(), R_OK | W_OK) != 0 && errno == EACCES)
            return node;
    }
#endif
    return "";
}

#if defined(__linux__)
namespace {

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

} // namespace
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

// ---- choosing and opening the module ---------------------------------------------

namespace {

// How a listed module is named in a message: its serial number, or where it
// is and why it could not be asked.
std::string Describe(const purlane::ModuleInfo &m, bool with_path)
{
    if (m.status)
        return "? (" + m.path + ": " + m.status.message() + ")";
    std::string name(1, '\'');
    name += TextBytes(m.serial);
    name += '\'';
    return with_path ? name + " at " + m.path : name;
}

} // namespace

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

namespace {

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

} // namespace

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
        const std::string serial = Quoted(*choice.serial);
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

    // The common case, one board: decided from the device list, so only
    // that board is opened and asked. Anything else goes through the full
    // list, which names every module and every reason.
    module = purlane::Module::OpenOnly(ec);
    if (!ec)
        return kExitDone;
    if (OpenKind(ec) == "no-answer") // asking again would only wait again
        return OpenFailed(report, ec, "");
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

} // namespace purlane::cli
