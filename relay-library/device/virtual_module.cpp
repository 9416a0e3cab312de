/*
 * virtual_module.cpp - the simulated module's answers, the machine of several
 * modules, and the state file that holds it.
 *
 * The last part of this file is the only one that differs between Windows
 * and the other systems: file locks, replacing a file, the temporary folder.
 */
#include "virtual_machine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

constexpr std::array<const char *, VM_FAULT_NAMES> kFaultNames = {
    "none", "silent", "garbage", "other-code", "bad-signature", "late", "fail-write",
    "fail-read", "fail-open-write", "fail-open-read", "deny", "exclusive",
};

/* How often a timed lock wait tries again. */
constexpr unsigned kLockPollMs = 2;

unsigned char Noise(vm_module &m)
{
    /* xorshift32: repeatable noise for the garbage fault */
    std::uint32_t x = m.noise;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    m.noise = x;
    return static_cast<unsigned char>(x);
}

} // namespace

/* ---- the module's answers ------------------------------------------------ */

const char *vm_fault_name(vm_fault fault)
{
    const auto i = static_cast<unsigned>(fault);
    return i < kFaultNames.size() ? kFaultNames[i] : "none";
}

int vm_fault_from_name(const char *name)
{
    for (std::size_t i = 0; i < kFaultNames.size(); i++)
        if (std::strcmp(name, kFaultNames[i]) == 0)
            return static_cast<int>(i);
    return -1;
}

void vm_module_set_serial(vm_module *m, const char *text)
{
    const std::size_t n = std::min<std::size_t>(std::strlen(text), VM_SERIAL_MAX);
    std::memset(m->serial, 0, sizeof m->serial);
    std::memcpy(m->serial, text, n);
    m->serial_length = static_cast<unsigned char>(n);
    m->serial_count = -1;
}

void vm_module_default(vm_module *m)
{
    *m = vm_module{};
    m->plugged = 1;
    m->version = 1;
    vm_module_set_serial(m, "VM-0001");
    m->fault = VM_FAULT_NONE;
    m->noise = 0x2545F491u;
}

int vm_module_answer(vm_module *m, const unsigned char *request, unsigned char *reply)
{
    const unsigned char code = request[1];

    if (m->fault == VM_FAULT_SILENT)
        return 0;
    std::memset(reply, 0, VM_REPORT_SIZE);
    if (m->fault == VM_FAULT_GARBAGE) {
        for (int i = 1; i < VM_REPORT_SIZE; i++)
            reply[i] = Noise(*m);
        return 1;
    }
    reply[1] = code;
    switch (code) {
    case 0x82: /* serial number: count, then the bytes */
        reply[2] = static_cast<unsigned char>(m->serial_count >= 0 ? m->serial_count : m->serial_length);
        std::memcpy(reply + 3, m->serial, m->serial_length);
        break;
    case 0x84: /* switch relay: index, state; answers 1 when done */
        if (request[2] <= 1 && request[3] <= 1) {
            m->relay[request[2]] = request[3];
            reply[2] = 1;
        }
        break;
    case 0x85: /* read relay: echoes the index, then the state */
        reply[2] = request[2];
        reply[3] = request[2] <= 1 ? m->relay[request[2]] : 0xFF;
        break;
    case 0x88: /* identify */
        reply[2] = m->fault == VM_FAULT_BAD_SIGNATURE ? 0x52 : 0x53;
        break;
    case 0x89: /* version */
        reply[2] = m->version;
        break;
    default: /* unknown command: echoed with no data */
        break;
    }
    if (m->fault == VM_FAULT_OTHER_CODE)
        reply[1] = static_cast<unsigned char>(code ^ 0x01);
    return 1;
}

/* ---- modules and machines ------------------------------------------------ */

namespace vm {

Module::Module(unsigned number) : id(number)
{
    vm_module_default(&state);
    vm_module_set_serial(&state, DefaultSerial(number).c_str());
}

void Module::Send(const Report &report)
{
    sent++;
    kept[sent % VM_KEPT_REPORTS] = report;
}

const Report *Module::Sent(std::uint64_t n) const
{
    if (n == 0 || n > sent || sent - n >= VM_KEPT_REPORTS)
        return nullptr;
    return &kept[n % VM_KEPT_REPORTS];
}

void Module::Reset()
{
    const std::uint32_t generation = state.generation + 1;
    vm_module_default(&state);
    vm_module_set_serial(&state, DefaultSerial(id).c_str());
    state.generation = generation;
    late_pending = false;
}

std::string DefaultSerial(unsigned id)
{
    char text[24];
    std::snprintf(text, sizeof text, "VM-%04u", id);
    return text;
}

std::string DevicePath(unsigned id)
{
    return id == 1 ? std::string("vm:module") : "vm:module/" + std::to_string(id);
}

namespace {

/* A decimal number of digits only, at most @p max. */
template <typename T> std::optional<T> Number(std::string_view text, T max)
{
    T value{};
    const char *end = text.data() + text.size();
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return std::nullopt;
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value > max)
        return std::nullopt;
    return value;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<Report> ReportFromHex(std::string_view hex)
{
    Report r{};
    if (hex.size() != 2 * r.size())
        return std::nullopt;
    for (std::size_t i = 0; i < r.size(); i++) {
        const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        r[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return r;
}

void AppendHex(std::string &out, const Report &r)
{
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char b : r) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
}

/* A module as the file's lines describe it, before the numbers are settled. */
struct ParsedModule {
    Module module;
    std::optional<unsigned> id;
    std::vector<std::pair<std::uint64_t, Report>> reports;
};

void ApplyLine(ParsedModule &p, std::string_view key, std::string_view value)
{
    vm_module &m = p.module.state;
    if (key == "serial") {
        /* the value up to a NUL byte, as a C string would have it */
        const std::string text(value.substr(0, value.find('\0')));
        const int count = m.serial_count;
        vm_module_set_serial(&m, text.c_str());
        m.serial_count = count;
    } else if (key == "fault") {
        const int fault = vm_fault_from_name(std::string(value).c_str());
        if (fault >= 0)
            m.fault = static_cast<vm_fault>(fault);
    } else if (key == "serial-count") {
        if (auto v = Number<unsigned>(value, 255))
            m.serial_count = static_cast<int>(*v);
    } else if (key == "id") {
        if (auto v = Number<unsigned>(value, 1000000); v && *v > 0)
            p.id = *v;
    } else if (key == "sent") {
        if (auto v = Number<std::uint64_t>(value, UINT64_MAX / 2))
            p.module.sent = *v;
    } else if (key == "report") {
        const std::size_t space = value.find(' ');
        if (space == std::string_view::npos)
            return;
        auto n = Number<std::uint64_t>(value.substr(0, space), UINT64_MAX / 2);
        auto r = ReportFromHex(value.substr(space + 1));
        if (n && r)
            p.reports.emplace_back(*n, *r);
    } else if (key == "late") {
        if (auto r = ReportFromHex(value)) {
            p.module.late = *r;
            p.module.late_pending = true;
        }
    } else if (auto v = Number<std::uint32_t>(value, UINT32_MAX)) {
        if (key == "plugged")
            m.plugged = *v != 0;
        else if (key == "relay1")
            m.relay[0] = *v != 0;
        else if (key == "relay2")
            m.relay[1] = *v != 0;
        else if (key == "version" && *v <= 255)
            m.version = static_cast<unsigned char>(*v);
        else if (key == "others")
            m.others = *v;
        else if (key == "generation")
            m.generation = *v;
    }
}

} // namespace

std::optional<unsigned> IdFromPath(std::string_view path)
{
    constexpr std::string_view kBase = "vm:module";
    if (path == kBase)
        return 1u;
    if (path.substr(0, kBase.size() + 1) != "vm:module/")
        return std::nullopt;
    auto id = Number<unsigned>(path.substr(kBase.size() + 1), 1000000);
    if (!id || *id < 2)
        return std::nullopt; /* module 1 has the short path only */
    return id;
}

Module *Machine::Find(unsigned id)
{
    for (Module &m : modules)
        if (m.id == id)
            return &m;
    return nullptr;
}

Module &Machine::Add()
{
    unsigned highest = 0;
    for (const Module &m : modules)
        highest = std::max(highest, m.id);
    return modules.emplace_back(highest + 1);
}

Machine Parse(std::string_view text)
{
    std::vector<ParsedModule> parsed(1);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        line = line.substr(0, line.find('\r'));
        if (line == "[module]") {
            parsed.emplace_back();
            continue;
        }
        const std::size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string_view::npos)
            continue;
        if (parsed.size() <= kFileModulesMax)
            ApplyLine(parsed.back(), line.substr(0, eq), line.substr(eq + 1));
    }
    if (parsed.size() > kFileModulesMax)
        parsed.resize(kFileModulesMax);

    /* Numbers: as written where unique, else the module's position when
     * free, else one above the highest. */
    Machine machine;
    std::vector<unsigned> used;
    auto taken = [&](unsigned id) { return std::find(used.begin(), used.end(), id) != used.end(); };
    for (ParsedModule &p : parsed) {
        if (p.id && taken(*p.id))
            p.id.reset();
        if (p.id)
            used.push_back(*p.id);
    }
    for (std::size_t i = 0; i < parsed.size(); i++) {
        ParsedModule &p = parsed[i];
        if (!p.id) {
            unsigned id = static_cast<unsigned>(i + 1);
            if (taken(id))
                id = *std::max_element(used.begin(), used.end()) + 1;
            p.id = id;
            used.push_back(id);
        }
        Module m = p.module;
        m.id = *p.id;
        for (const auto &[n, report] : p.reports)
            if (n >= 1 && n <= m.sent && m.sent - n < VM_KEPT_REPORTS)
                m.kept[n % VM_KEPT_REPORTS] = report;
        machine.modules.push_back(m);
    }
    return machine;
}

std::string Format(const Machine &machine)
{
    std::string out;
    bool first = true;
    for (const Module &mod : machine.modules) {
        const vm_module &m = mod.state;
        char line[128];
        if (!first)
            out += "[module]\n";
        std::snprintf(line, sizeof line, "plugged=%u\nrelay1=%u\nrelay2=%u\nversion=%u\nserial=",
                      m.plugged, m.relay[0], m.relay[1], m.version);
        out += line;
        /* a line ends the value: a serial number cannot hold CR or LF here */
        const std::string_view serial(reinterpret_cast<const char *>(m.serial), m.serial_length);
        out += serial.substr(0, std::min(serial.find('\r'), serial.find('\n')));
        out += '\n';
        if (m.serial_count >= 0)
            out += "serial-count=" + std::to_string(m.serial_count) + "\n";
        out += "fault=";
        out += vm_fault_name(m.fault);
        out += '\n';
        if (first)
            out += "others=" + std::to_string(m.others) + "\n";
        out += "generation=" + std::to_string(m.generation) + "\n";
        if (!first || mod.id != 1)
            out += "id=" + std::to_string(mod.id) + "\n";
        if (mod.sent) {
            out += "sent=" + std::to_string(mod.sent) + "\n";
            const std::uint64_t oldest = mod.sent >= VM_KEPT_REPORTS ? mod.sent - VM_KEPT_REPORTS + 1 : 1;
            for (std::uint64_t n = oldest; n <= mod.sent; n++) {
                out += "report=" + std::to_string(n) + " ";
                AppendHex(out, *mod.Sent(n));
                out += '\n';
            }
        }
        if (mod.late_pending) {
            out += "late=";
            AppendHex(out, mod.late);
            out += '\n';
        }
        first = false;
    }
    return out;
}

std::string StateLockPath(const std::string &state)
{
    return state + ".lock";
}

std::string ModuleLockPath(const std::string &state, unsigned id)
{
    return state + ".module" + std::to_string(id) + ".lock";
}

FileLock::~FileLock()
{
    Release();
}

FileLock::FileLock(FileLock &&other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

FileLock &FileLock::operator=(FileLock &&other) noexcept
{
    if (this != &other) {
        Release();
        handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
}

FileLock::Result FileLock::Take(const std::string &path)
{
    return Lock(path, true);
}

FileLock::Result FileLock::TryFor(const std::string &path, unsigned timeout_ms)
{
    /* One open file for all the tries: under Wine every handle closed on a
     * file another process holds a lock on keeps a descriptor of the Wine
     * server's until that lock goes, so opening anew at each try would
     * drain the server's descriptors while a neighbour holds its module
     * (every file open in every Wine program then fails). */
    Release();
    const std::intptr_t h = OpenFile(path);
    if (h == kNone)
        return Result::Failed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const Result r = LockOpen(h, false);
        if (r == Result::Taken) {
            handle_ = h;
            return r;
        }
        if (r != Result::Busy || std::chrono::steady_clock::now() >= deadline) {
            CloseFile(h);
            return r;
        }
        SleepMs(kLockPollMs);
    }
}

void SleepMs(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

bool ReadWhole(const std::string &path, std::string &text);
bool ReplaceWhole(const std::string &path, const std::string &text);

} // namespace

StateFile::StateFile(std::string path) : path_(std::move(path))
{
    /* Without a lock file (a folder this user may not write in) the file is
     * still read whole: writers replace it in one step. */
    (void)lock_.Take(StateLockPath(path_));
    std::string text;
    ok_ = ReadWhole(path_, text);
    machine_ = Parse(ok_ ? text : std::string());
}

bool StateFile::Save()
{
    return ReplaceWhole(path_, Format(machine_));
}

} // namespace vm

/* ---- the state file's C interface ---------------------------------------- */

namespace {

std::string TempFolder();

} // namespace

const char *vm_file_path(void)
{
    thread_local std::string path;
    const char *env = std::getenv("PURLANE_VIRTUAL_MODULE");
    if (env != nullptr && env[0] != '\0')
        return env;
    path = TempFolder() + "purlane-virtual-module.txt";
    return path.c_str();
}

int vm_file_load(const char *path, vm_module *m)
{
    vm::StateFile file(path);
    *m = file.machine().modules.front().state;
    return file.ok() ? 1 : 0;
}

int vm_file_save(const char *path, const vm_module *m)
{
    vm::StateFile file(path);
    if (!file.ok())
        return 0;
    file.machine().modules.front().state = *m;
    return file.Save() ? 1 : 0;
}

/* ---- what differs between systems ---------------------------------------- */

namespace vm {

FileLock::Result FileLock::Lock(const std::string &path, bool wait)
{
    Release();
    const std::intptr_t h = OpenFile(path);
    if (h == kNone)
        return Result::Failed;
    const Result r = LockOpen(h, wait);
    if (r == Result::Taken)
        handle_ = h;
    else
        CloseFile(h);
    return r;
}

std::intptr_t FileLock::OpenFile(const std::string &path)
{
#ifdef _WIN32
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? kNone : reinterpret_cast<std::intptr_t>(h);
#else
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return fd < 0 ? kNone : fd;
#endif
}

FileLock::Result FileLock::LockOpen(std::intptr_t file, bool wait)
{
#ifdef _WIN32
    OVERLAPPED at{};
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(reinterpret_cast<HANDLE>(file), flags, 0, 1, 0, &at))
        return Result::Taken;
    const DWORD error = GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? Result::Busy
                                                                       : Result::Failed;
#else
    while (::flock(static_cast<int>(file), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        return errno == EWOULDBLOCK ? Result::Busy : Result::Failed;
    }
    return Result::Taken;
#endif
}

void FileLock::CloseFile(std::intptr_t file)
{
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(file));
#else
    ::close(static_cast<int>(file));
#endif
}

bool FileLock::Read(void *data, std::size_t size) const
{
    std::memset(data, 0, size);
    if (handle_ == kNone)
        return false;
#ifdef _WIN32
    OVERLAPPED at{};
    DWORD got = 0;
    return ReadFile(reinterpret_cast<HANDLE>(handle_), data, static_cast<DWORD>(size), &got, &at) ||
           GetLastError() == ERROR_HANDLE_EOF;
#else
    return ::pread(static_cast<int>(handle_), data, size, 0) >= 0;
#endif
}

bool FileLock::Write(const void *data, std::size_t size) const
{
    if (handle_ == kNone)
        return false;
#ifdef _WIN32
    OVERLAPPED at{};
    DWORD put = 0;
    return WriteFile(reinterpret_cast<HANDLE>(handle_), data, static_cast<DWORD>(size), &put, &at) &&
           put == size;
#else
    return ::pwrite(static_cast<int>(handle_), data, size, 0) == static_cast<ssize_t>(size);
#endif
}

void FileLock::Release()
{
    if (handle_ == kNone)
        return;
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED at{};
    UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
#else
    ::close(static_cast<int>(handle_)); /* closing the descriptor unlocks */
#endif
    handle_ = kNone;
}

namespace {

/* The whole file; a missing file (or one that cannot be opened) is empty,
 * as a module out of the box. */
bool ReadWhole(const std::string &path, std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    text.clear();
    if (!in)
        return true;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool ReplaceWhole(const std::string &path, const std::string &text)
{
    const std::string fresh = path + ".new";
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out)
            return false;
    }
    /* Replace in one step, so a reader never sees a half-written file. */
#ifdef _WIN32
    return MoveFileExA(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(fresh.c_str(), path.c_str()) == 0;
#endif
}

} // namespace

} // namespace vm

namespace {

/* The temporary folder with its separator at the end. */
std::string TempFolder()
{
#ifdef _WIN32
    const char *dir = std::getenv("TEMP");
    if (dir != nullptr && dir[0] != '\0')
        return std::string(dir) + "\\";
#else
    const char *dir = std::getenv("TMPDIR");
    if (dir != nullptr && dir[0] != '\0')
        return std::string(dir) + "/";
#endif
    return "/tmp/";
}

} // namespace
