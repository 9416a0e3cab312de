/*
 * virtual_machine.cpp - the machine of several virtual boards, and the state
 * file that holds it: parsing, writing, and reading and replacing it under
 * its lock.
 */
#include "virtual_machine.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

/* ---- modules and machines ------------------------------------------------ */

namespace vm {

// Starts from vm_module_default, whose serial is the one for number 1, and then sets the serial
// for this number, so Module(3) gets "VM-0003".
Module::Module(unsigned number) : id(number)
{
    vm_module_default(&state);
    vm_module_set_serial(&state, DefaultSerial(number).c_str());
}

void Module::Send(const Report &report)
{
    // The count is raised before the report is stored, so report n lands in kept[n %
    // VM_KEPT_REPORTS]; with 8 kept, report 9 overwrites slot 1, which held report 1.
    sent++;
    kept[sent % VM_KEPT_REPORTS] = report;
}

const Report *Module::Sent(std::uint64_t n) const
{
    // Report numbers start at 1, and a report is gone once VM_KEPT_REPORTS followed it: with sent
    // 10 and 8 kept, n 3 gives 10 - 3 = 7 and is returned, n 2 gives 8 and is refused because slot
    // 2 now holds report 10.
    if (n == 0 || n > sent || sent - n >= VM_KEPT_REPORTS)
        return nullptr;
    return &kept[n % VM_KEPT_REPORTS];
}

void Module::Reset()
{
    // vm_module_default wipes everything, so the old settings are copied first to restore the
    // kind, relay count, product and generation from them.
    const vm_module before = state;
    vm_module_default(&state);
    (void)vm_module_set_kind(&state, before.kind, before.relays);
    if (before.product_set)
        vm_module_set_product(&state, std::string(before.product, before.product_length).c_str());
    // The serial goes back to the kind's default for this number, and vm_module_set_serial also
    // puts serial_count back to automatic.
    vm_module_set_serial(&state, DefaultSerial(id, before.kind).c_str());
    // Counting on from the old generation, not from the default, lets a reader tell the reset
    // device from the one it had open.
    state.generation = before.generation + 1;
    // A reply still waiting under the late fault belongs to the old device and is dropped; sent
    // and kept are not touched.
    late_pending = false;
}

bool Module::SetKind(vm_kind kind, unsigned relays)
{
    if (!vm_module_set_kind(&state, kind, relays))
        return false;
    // The serial changes only after the kind was accepted, so a refused relay count leaves the
    // module as it was.
    vm_module_set_serial(&state, DefaultSerial(id, kind).c_str());
    return true;
}

std::string DefaultSerial(unsigned id, vm_kind kind)
{
    char text[24];
    // Module 7 gives "VM-0007"; a HID relay board 7 gives "HR007", and board 123456 gives "23456",
    // the last five digits.
    if (kind != VM_KIND_HID_RELAY)
        std::snprintf(text, sizeof text, "VM-%04u", id);
    else if (id < 1000)
        std::snprintf(text, sizeof text, "HR%03u", id);
    else
        std::snprintf(text, sizeof text, "%05u", id % 100000);
    return text;
}

std::string DevicePath(unsigned id)
{
    // Module 1 alone has no number in its path; IdFromPath reverses this.
    return id == 1 ? std::string("vm:module") : "vm:module/" + std::to_string(id);
}

namespace {

/* A decimal number of digits only, at most @p max. */
template <typename T> std::optional<T> Number(std::string_view text, T max)
{
    // The first-character check rejects an empty text and any sign; ptr != end rejects trailing
    // text such as "12x", and a value too large for T fails in from_chars itself, so "300" with
    // max 255 and a 30-digit number both give nothing.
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
    // Anything but a hex digit of either case gives -1, which makes ReportFromHex refuse the whole
    // report.
    return -1;
}

std::optional<Report> ReportFromHex(std::string_view hex)
{
    Report r{};
    // Exactly two digits per byte, high digit first, or no report at all: a short or long text is
    // not padded or cut.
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
    // Digits are written in lower case; ReportFromHex takes either case, so Format's output reads
    // back unchanged.
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char b : r) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
}

/* A module as the file's lines describe it, before the numbers are settled. */
struct ParsedModule {
    // Collects every setting line as it is read; its own id stays at the default until Parse
    // numbers it.
    Module module;
    // Set only by a valid id line; empty until Parse settles the numbers.
    std::optional<unsigned> id;
    // Report lines are kept with their numbers and placed only in Parse, because the sent line
    // that decides which reports are still kept may come after them.
    std::vector<std::pair<std::uint64_t, Report>> reports;
    vm_kind kind = VM_KIND_PURLANE;
    unsigned relays = 0; /* 0: the kind's default */
    bool serial_given = false;
};

/* The text of a key that takes the rest of the line: up to a NUL byte, as a
 * C string would have it. */
std::string LineText(std::string_view value)
{
    // The setters take C strings, so the value is cut at the first NUL instead of letting a NUL
    // cut it somewhere less visible.
    return std::string(value.substr(0, value.find('\0')));
}

/* n for the key "relay<n>", 1 to VM_RELAYS_MAX. */
std::optional<unsigned> RelayOfKey(std::string_view key)
{
    // One digit only: with at most 8 relays, "relay9", "relay0" and "relay10" are all refused.
    if (key.size() != 6 || key.substr(0, 5) != "relay" || key[5] < '1' || key[5] > '0' + VM_RELAYS_MAX)
        return std::nullopt;
    return static_cast<unsigned>(key[5] - '0');
}

/* The kind and relay count the lines named, once every line is read: a count
 * the kind has not keeps the kind's default; a board without a serial key
 * gets its kind's default serial number. */
void ApplyKind(ParsedModule &p)
{
    vm_module &m = p.module.state;
    // A count the kind cannot have falls back to the kind's default instead of dropping the kind:
    // kind hid-relay with relays 3 gives an 8-relay board, as long as the count 3 does not fit.
    if (!vm_module_set_kind(&m, p.kind, p.relays))
        (void)vm_module_set_kind(&m, p.kind, 0);
    // Uses *p.id, so it is called only after Parse has numbered every module.
    if (p.kind != VM_KIND_PURLANE && !p.serial_given)
        vm_module_set_serial(&m, DefaultSerial(*p.id, p.kind).c_str());
}

void ApplyLine(ParsedModule &p, std::string_view key, std::string_view value)
{
    vm_module &m = p.module.state;
    if (key == "serial") {
        // vm_module_set_serial sets serial_count back to automatic; the count is saved and
        // restored so that a serial-count line read before the serial line still counts.
        const int count = m.serial_count;
        vm_module_set_serial(&m, LineText(value).c_str());
        m.serial_count = count;
        p.serial_given = true;
    } else if (key == "product") {
        vm_module_set_product(&m, LineText(value).c_str());
    } else if (key == "kind") {
        // An unknown kind or fault name leaves the value read so far.
        const int kind = vm_kind_from_name(std::string(value).c_str());
        if (kind >= 0)
            p.kind = static_cast<vm_kind>(kind);
    } else if (key == "fault") {
        const int fault = vm_fault_from_name(std::string(value).c_str());
        if (fault >= 0)
            m.fault = static_cast<vm_fault>(fault);
    } else if (key == "serial-count") {
        if (auto v = Number<unsigned>(value, 255))
            m.serial_count = static_cast<int>(*v);
    } else if (key == "id") {
        // Id 0 and ids above 1000000 are ignored; the module is then numbered by Parse.
        if (auto v = Number<unsigned>(value, 1000000); v && *v > 0)
            p.id = *v;
    } else if (key == "sent") {
        if (auto v = Number<std::uint64_t>(value, UINT64_MAX / 2))
            p.module.sent = *v;
    } else if (key == "report") {
        // The value is "<number> <hex>"; a line without a space or with either part invalid is
        // dropped.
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
        else if (auto relay = RelayOfKey(key))
            m.relay[*relay - 1] = *v != 0;
        else if (key == "relays")
            p.relays = *v <= VM_RELAYS_MAX ? *v : 0;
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
    // Only "vm:module/" followed by a number of at least 2 names a module; "vm:module/1" and
    // "vm:module/0" name none.
    if (path.substr(0, kBase.size() + 1) != "vm:module/")
        return std::nullopt;
    auto id = Number<unsigned>(path.substr(kBase.size() + 1), 1000000);
    if (!id || *id < 2)
        return std::nullopt; /* module 1 has the short path only */
    return id;
}

Module *Machine::Find(unsigned id)
{
    // A linear search; nullptr when no module has that number.
    for (Module &m : modules)
        if (m.id == id)
            return &m;
    return nullptr;
}

Module &Machine::Add()
{
    // Gaps are not reused: with modules 1 and 3 the new one is 4.
    unsigned highest = 0;
    for (const Module &m : modules)
        highest = std::max(highest, m.id);
    return modules.emplace_back(highest + 1);
}

Machine Parse(std::string_view text)
{
    // One section exists before any "[module]" line, so the first module's lines need no header.
    std::vector<ParsedModule> parsed(1);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still read.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Cutting at CR lets files with CRLF line ends be read.
        line = line.substr(0, line.find('\r'));
        if (line == "[module]") {
            // Sections past kFileModulesMax are still opened, only so that their lines can be told
            // apart and skipped below.
            parsed.emplace_back();
            continue;
        }
        // The key is up to the first '=', so a value may itself hold '='.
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
    // A written id is kept only by the first module that names it; later duplicates are numbered
    // as if they had none.
    for (ParsedModule &p : parsed) {
        if (p.id && taken(*p.id))
            p.id.reset();
        if (p.id)
            used.push_back(*p.id);
    }
    for (std::size_t i = 0; i < parsed.size(); i++) {
        ParsedModule &p = parsed[i];
        // Example: ids written as none, 1, none: the first takes position 1, which is used, so 2
        // (one above the highest); the second keeps 1; the third takes its free position 3.
        if (!p.id) {
            unsigned id = static_cast<unsigned>(i + 1);
            if (taken(id))
                id = *std::max_element(used.begin(), used.end()) + 1;
            p.id = id;
            used.push_back(id);
        }
        ApplyKind(p);
        Module m = p.module;
        m.id = *p.id;
        // Only reports inside the kept window of the final sent count are placed, the same test as
        // Module::Sent; the rest are dropped.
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
        // No header before the first module, matching Parse, which opens the first section itself.
        if (!first)
            out += "[module]\n";
        /* a machine of modules only is written as before there were kinds */
        if (m.kind != VM_KIND_PURLANE) {
            out += "kind=";
            out += vm_kind_name(m.kind);
            out += "\nrelays=" + std::to_string(m.relays) + "\n";
        }
        std::snprintf(line, sizeof line, "plugged=%u\n", m.plugged);
        out += line;
        // Relay lines only for the relays the board has.
        for (unsigned r = 0; r < m.relays && r < VM_RELAYS_MAX; r++) {
            std::snprintf(line, sizeof line, "relay%u=%u\n", r + 1, m.relay[r]);
            out += line;
        }
        std::snprintf(line, sizeof line, "version=%u\nserial=", m.version);
        out += line;
        /* a line ends the value: a serial number cannot hold CR or LF here */
        const std::string_view serial(reinterpret_cast<const char *>(m.serial), m.serial_length);
        out += serial.substr(0, std::min(serial.find('\r'), serial.find('\n')));
        out += '\n';
        // Written only when the count was set apart from the serial; -1 means automatic.
        if (m.serial_count >= 0)
            out += "serial-count=" + std::to_string(m.serial_count) + "\n";
        if (m.product_set) {
            const std::string_view product(m.product, std::min<std::size_t>(m.product_length, VM_PRODUCT_MAX));
            out += "product=";
            out += product.substr(0, std::min(product.find('\r'), product.find('\n')));
            out += '\n';
        }
        out += "fault=";
        out += vm_fault_name(m.fault);
        out += '\n';
        // Only the first module's others count is written, and Parse reads whatever is in the
        // file.
        if (first)
            out += "others=" + std::to_string(m.others) + "\n";
        out += "generation=" + std::to_string(m.generation) + "\n";
        // The first module reads back as number 1 by position, so its id line is left out only
        // when that is its number.
        if (!first || mod.id != 1)
            out += "id=" + std::to_string(mod.id) + "\n";
        if (mod.sent) {
            out += "sent=" + std::to_string(mod.sent) + "\n";
            // The same window that Sent keeps: with sent 10 and 8 kept, reports 3 to 10, each of
            // which Sent returns.
            const std::uint64_t oldest = mod.sent >= VM_KEPT_REPORTS ? mod.sent - VM_KEPT_REPORTS + 1 : 1;
            for (std::uint64_t n = oldest; n <= mod.sent; n++) {
                out += "report=" + std::to_string(n) + " ";
                AppendHex(out, *mod.Sent(n));
                out += '\n';
            }
        }
        // A waiting late reply is written so that it survives into the next process.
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
    // "state.txt" gives "state.txt.lock".
    return state + ".lock";
}

std::string ModuleLockPath(const std::string &state, unsigned id)
{
    // "state.txt" and module 2 give "state.txt.module2.lock", one file per module.
    return state + ".module" + std::to_string(id) + ".lock";
}

StateFile::StateFile(std::string path) : path_(std::move(path))
{
    /* Without a lock file (a folder this user may not write in) the file is
     * still read whole: writers replace it in one step. */
    (void)lock_.Take(StateLockPath(path_));
    std::string text;
    // ok_ is what ReadWhole reports; when it fails an empty text is parsed, which gives one module
    // out of the box.
    ok_ = ReadWhole(path_, text);
    machine_ = Parse(ok_ ? text : std::string());
}

bool StateFile::Save()
{
    // The lock taken on construction is still held here, so nothing written since the read is
    // lost; it is released only when the object is destroyed.
    return ReplaceWhole(path_, Format(machine_));
}

} // namespace vm

/* ---- the state file's C interface ---------------------------------------- */

const char *vm_file_path(void)
{
    // Thread-local so that the returned pointer stays valid after the call, until the next call on
    // the same thread; a non-empty environment value takes its place.
    thread_local std::string path;
    const char *env = std::getenv("PURLANE_VIRTUAL_MODULE");
    if (env != nullptr && env[0] != '\0')
        return env;
    path = vm::TempFolder() + "purlane-virtual-module.txt";
    return path.c_str();
}

// Only the first module's settings are returned, and *m is filled even on failure, then with a
// module out of the box.
int vm_file_load(const char *path, vm_module *m)
{
    vm::StateFile file(path);
    *m = file.machine().modules.front().state;
    return file.ok() ? 1 : 0;
}

int vm_file_save(const char *path, const vm_module *m)
{
    // When the file cannot be read nothing is written; otherwise only the first module's settings
    // are replaced, while the other modules and reports are written back as read.
    vm::StateFile file(path);
    if (!file.ok())
        return 0;
    file.machine().modules.front().state = *m;
    return file.Save() ? 1 : 0;
}

