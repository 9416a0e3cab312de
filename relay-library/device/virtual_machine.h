/*
 * virtual_machine.h - the virtual modules of one machine and the state file
 * that holds them (C++ only).
 *
 * A machine is a list of boards, each with its settings (vm_module), the
 * number in its device path, and the input reports it has sent. The state
 * file (format in virtual_state_file.h) holds one machine; StateFile reads
 * it, lets the caller change it and writes it back, all under the file's lock
 * (virtual_file_lock.h), so that separate processes share the machine as they
 * would share real devices. Implemented in virtual_machine.cpp.
 */
#ifndef PURLANE_VIRTUAL_MACHINE_H
#define PURLANE_VIRTUAL_MACHINE_H

#ifndef __cplusplus
#error "virtual_machine.h is C++ only"
#endif

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "virtual_file_lock.h"
#include "virtual_module.h"
#include "virtual_state_file.h"

namespace vm {

using Report = std::array<unsigned char, VM_REPORT_SIZE>;

/* Modules one state file may hold; further "[module]" sections are ignored. */
inline constexpr std::size_t kFileModulesMax = 64;

/* One module: its settings, its number, and what it sent. */
struct Module {
    vm_module state{};
    unsigned id = 1;
    /* Input reports sent so far; report n (from 1) is kept in
     * kept[n % VM_KEPT_REPORTS] while fewer than VM_KEPT_REPORTS followed it. */
    std::uint64_t sent = 0;
    std::array<Report, VM_KEPT_REPORTS> kept{};
    /* A reply of the "late" fault, waiting for the next reader to give up. */
    bool late_pending = false;
    Report late{};
    /* A module out of the box with the default serial number of @p id. */
    explicit Module(unsigned id = 1);

    /* The module sends an input report: every reader that has not seen
     * report number sent + 1 yet will get it. */
    void Send(const Report &report);
    /* Report number @p n, or nullptr when it was not sent or is no longer
     * kept. */
    const Report *Sent(std::uint64_t n) const;
    /* Out of the box again (a fresh device: its generation is raised);
     * keeps its number, its kind, relay count and product string, and the
     * count of reports it sent. */
    void Reset();
    /* Make it a board of @p kind with @p relays relays (0: the kind's
     * default) and the default serial number of that kind; false, changing
     * nothing, when the kind has no such relay count. */
    bool SetKind(vm_kind kind, unsigned relays);
};

/* The default serial number of board @p id: "VM-0001", "VM-0002", ... for
 * the module; for a HID relay board 5 bytes, as its serial numbers have:
 * "HR001", "HR002", ..., and from 1000 on the number's last 5 digits. */
std::string DefaultSerial(unsigned id, vm_kind kind = VM_KIND_PURLANE);
/* "vm:module" for module 1, "vm:module/N" for module N. */
std::string DevicePath(unsigned id);
/* The module number in a device path, or nothing when it names none. */
std::optional<unsigned> IdFromPath(std::string_view path);

struct Machine {
    std::vector<Module> modules; /* never empty once parsed */

    Module *Find(unsigned id);
    /* Add a module, plugged, numbered one above the highest number. */
    Module &Add();
};

/* The machine a state file's text describes. Never fails: what cannot be
 * read keeps its default, and an empty text is one module out of the box. */
Machine Parse(std::string_view text);
/* The text of a state file that Parse reads back as @p machine. */
std::string Format(const Machine &machine);

/* The lock file of the state file, and the exchange lock file of a module. */
std::string StateLockPath(const std::string &state);
std::string ModuleLockPath(const std::string &state, unsigned id);

/* The state file, read under its lock on construction and held locked until
 * destruction: read-modify-write without losing another process's change. */
class StateFile {
public:
    explicit StateFile(std::string path);
    /* false when the lock could not be taken or the file exists but cannot
     * be read; machine() is then a module out of the box. */
    bool ok() const { return ok_; }
    Machine &machine() { return machine_; }
    /* Write the machine back, replacing the file in one step. */
    bool Save();

private:
    std::string path_;
    FileLock lock_;
    Machine machine_;
    bool ok_ = false;
};

} // namespace vm

#endif
