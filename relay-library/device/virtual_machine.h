/*
 * virtual_machine.h - the virtual modules of one machine and the state file
 * that holds them (C++ only).
 *
 * A machine is a list of modules, each with its settings (vm_module), the
 * number in its device path, and the input reports it has sent. The state
 * file (format in virtual_module.h) holds one machine; StateFile reads it,
 * lets the caller change it and writes it back, all under the file's lock, so
 * that separate processes share the machine as they would share real
 * devices. Implemented in virtual_module.cpp.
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

#include "virtual_module.h"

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
     * keeps its number and the count of reports it sent. */
    void Reset();
};

/* "VM-0001" for module 1, "VM-0002" for module 2, ... */
std::string DefaultSerial(unsigned id);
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

/* An exclusive lock on a lock file (created when missing), held from a
 * successful Take or TryFor until Release or destruction. Locks of separate
 * FileLock objects exclude each other, in one process as across processes;
 * a process that ends releases its locks. */
class FileLock {
public:
    enum class Result { Taken, Busy, Failed };

    FileLock() = default;
    ~FileLock();
    FileLock(FileLock &&other) noexcept;
    FileLock &operator=(FileLock &&other) noexcept;
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    /* Wait as long as it takes. */
    Result Take(const std::string &path);
    /* Wait at most @p timeout_ms, trying every few milliseconds. */
    Result TryFor(const std::string &path, unsigned timeout_ms);
    void Release();
    bool held() const { return handle_ != kNone; }

    /* The first @p size bytes of the locked file, zero where the file is
     * shorter; and writing them. Only while held. */
    bool Read(void *data, std::size_t size) const;
    bool Write(const void *data, std::size_t size) const;

private:
    static constexpr std::intptr_t kNone = -1;
    Result Lock(const std::string &path, bool wait);
    /* The lock file opened (created when missing), locked, closed. */
    static std::intptr_t OpenFile(const std::string &path);
    static Result LockOpen(std::intptr_t file, bool wait);
    static void CloseFile(std::intptr_t file);
    std::intptr_t handle_ = kNone; /* descriptor or HANDLE of the locked file */
};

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

/* Put the calling thread to sleep. */
void SleepMs(unsigned ms);

} // namespace vm

#endif
