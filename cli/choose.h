// Choosing the module a run is about: by --serial, by --path, or the only
// one present. A command that talks to a module refuses to guess when
// several are present (switching the wrong board can switch mains power)
// and names the serial numbers it found. Every failure names its reason; on
// Linux a refused open comes with the udev rule's advice.
#ifndef PURLANE_CLI_CHOOSE_H
#define PURLANE_CLI_CHOOSE_H

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "purlane.hpp"
#include "output.h"

namespace purlane::cli {

struct Choice {
    std::optional<std::string> serial;
    std::optional<std::string> path;
};

// A hidraw node of a board (the module: HID_ID bus 0003, vendor 04D8,
// product 003F in its uevent; a HID relay board: vendor 16C0, product 05DF
// and a HID_NAME ending in its product string USBRelay1, 2, 4 or 8) that
// this user cannot open for reading and writing, or "" when there is none. @p sysfs is the hidraw class folder (/sys/class/hidraw) and
// @p dev the folder of the nodes (/dev). The library reports a refused open
// as such; this covers the case where the system did not even list it.
std::string FindLockedModule(const std::filesystem::path &sysfs, const std::filesystem::path &dev);

// Why @p node could not be opened, and what to do about it.
std::string PermissionMessage(const std::string &node, std::error_code ec);

// How the listed modules are named in a message.
std::string DescribeAll(const std::vector<purlane::ModuleInfo> &modules);

// Opens the module the run is about into @p module; on failure reports why
// and returns the exit status.
int OpenModule(const Choice &choice, Report &report, purlane::Module &module);

} // namespace purlane::cli

#endif
