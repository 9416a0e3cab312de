/*
 * purlane-vm - look at and change the virtual modules' state file.
 *
 *   purlane-vm [--file PATH] [--serial SERIAL | --id N] COMMAND [ARGUMENTS]
 *
 * A command acts on the module with that serial number (--serial) or number
 * (--id), else on the first module of the file. Commands: show, plug,
 * unplug, reset, set KEY VALUE, fault NAME, add SERIAL [KIND [RELAYS]],
 * remove, hold SECONDS; --help lists them. A board is a module (kind
 * purlane) or a HID relay board (kind hid-relay, 1, 2, 4 or 8 relays).
 *
 * Without --file it uses the file the PurlaneVirtual library uses: the path in
 * PURLANE_VIRTUAL_MODULE, else purlane-virtual-module.txt in the temporary
 * folder. Every change is a read-modify-write under the file's lock, so it
 * never undoes a change that a program using the modules made meanwhile.
 * Exit status: 0 done, 1 the file could not be read or written, no such
 * module, or the lock could not be had; 2 usage error.
 */
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "virtual_machine.h"

namespace {

constexpr const char *kUsage =
    "usage: purlane-vm [--file PATH] [--serial SERIAL | --id N] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands act on the board with that serial number or number, else on the first one.\n"
    "  show               show every board (with --serial or --id: that one)\n"
    "  plug | unplug      attach or detach the board\n"
    "  reset              the board out of the box, plugged in anew (same kind)\n"
    "  set KEY VALUE      keys: plugged relay1 ... relay8 (as many as the board has)\n"
    "                     version serial serial-count fault others generation\n"
    "                     kind (purlane hid-relay) relays (hid-relay: 1 2 4 8) product\n"
    "  fault NAME         none silent garbage other-code bad-signature late fail-write\n"
    "                     fail-read fail-open-write fail-open-read deny exclusive\n"
    "  add SERIAL [KIND [RELAYS]]\n"
    "                     add a plugged board with that serial number, a module (purlane,\n"
    "                     the default) or a HID relay board (hid-relay, 8 relays unless\n"
    "                     RELAYS says 1, 2 or 4; serial of at most 5 bytes); prints its path\n"
    "  remove             take the board out (the last one cannot be: unplug it)\n"
    "  hold SECONDS       hold the module's exchange lock that long, as a program in the\n"
    "                     middle of an exchange does; says \"held\" once it has it\n"
    "\n"
    "The file: --file PATH, else $PURLANE_VIRTUAL_MODULE, else purlane-virtual-module.txt\n"
    "in the temporary folder.\n";

/* How long hold waits for a lock someone else has. */
constexpr unsigned kHoldTakeMs = 10000;
constexpr double kHoldMaxSeconds = 24 * 3600;

int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

int Fail(const std::string &message)
{
    std::fprintf(stderr, "purlane-vm: %s\n", message.c_str());
    return 1;
}

template <typename T> std::optional<T> Number(std::string_view text)
{
    T value{};
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string_view SerialOf(const vm_module &m)
{
    return {reinterpret_cast<const char *>(m.serial), m.serial_length};
}

/* Text the file can hold on one line: at most @p max bytes, no line end. */
bool ValidLine(std::string_view text, std::size_t max)
{
    return text.size() <= max && text.find_first_of("\r\n") == std::string_view::npos;
}

/* A serial number a board of @p kind can carry: a HID relay board reports
 * 5 bytes of it. */
bool ValidSerial(std::string_view serial, vm_kind kind)
{
    return ValidLine(serial, kind == VM_KIND_HID_RELAY ? VM_HID_RELAY_SERIAL_SIZE : VM_SERIAL_MAX);
}

/* n for "relay<n>" naming one of the @p relays relays a board has. */
std::optional<unsigned> RelayOfKey(std::string_view key, unsigned relays)
{
    if (key.substr(0, 5) != "relay")
        return std::nullopt;
    const std::optional<unsigned> n = Number<unsigned>(key.substr(5));
    if (!n || *n < 1 || *n > relays)
        return std::nullopt;
    return n;
}

void Show(const vm::Module &mod, bool first)
{
    const vm_module &m = mod.state;
    std::printf("plugged=%u\n", m.plugged);
    for (unsigned r = 0; r < m.relays && r < VM_RELAYS_MAX; r++)
        std::printf("relay%u=%u\n", r + 1, m.relay[r]);
    std::printf("version=%u\nserial=%.*s\n", m.version, static_cast<int>(m.serial_length),
                reinterpret_cast<const char *>(m.serial));
    if (m.serial_count >= 0)
        std::printf("serial-count=%d\n", m.serial_count);
    std::printf("kind=%s\nrelays=%u\n", vm_kind_name(m.kind), m.relays);
    char product[VM_PRODUCT_MAX + 1];
    if (vm_module_product(&m, product, sizeof product))
        std::printf("product=%s\n", product);
    std::printf("fault=%s\n", vm_fault_name(m.fault));
    if (first)
        std::printf("others=%lu\n", static_cast<unsigned long>(m.others));
    std::printf("generation=%lu\nid=%u\npath=%s\n", static_cast<unsigned long>(m.generation), mod.id,
                vm::DevicePath(mod.id).c_str());
}

/* Apply "set KEY VALUE"; false when the key or the value is not one the
 * file takes. Plugging in raises the generation, as a real replug gives new
 * device handles. */
bool Set(vm_module &m, std::string_view key, std::string_view value)
{
    if (key == "serial") {
        if (!ValidSerial(value, m.kind))
            return false;
        const int count = m.serial_count;
        vm_module_set_serial(&m, std::string(value).c_str());
        m.serial_count = count;
        return true;
    }
    if (key == "fault") {
        const int f = vm_fault_from_name(std::string(value).c_str());
        if (f < 0)
            return false;
        m.fault = static_cast<vm_fault>(f);
        return true;
    }
    if (key == "product") {
        if (!ValidLine(value, VM_PRODUCT_MAX))
            return false;
        vm_module_set_product(&m, std::string(value).c_str());
        return true;
    }
    if (key == "kind") {
        /* the serial number stays: a HID relay board reports 5 bytes of it */
        const int kind = vm_kind_from_name(std::string(value).c_str());
        return kind >= 0 && vm_module_set_kind(&m, static_cast<vm_kind>(kind), 0);
    }
    const std::optional<unsigned long> v = Number<unsigned long>(value);
    if (!v)
        return false;
    if (key == "plugged" && *v <= 1) {
        if (*v && !m.plugged)
            m.generation++;
        m.plugged = static_cast<unsigned char>(*v);
    } else if (const auto relay = RelayOfKey(key, m.relays); relay && *v <= 1) {
        m.relay[*relay - 1] = static_cast<unsigned char>(*v);
    } else if (key == "relays" && *v <= VM_RELAYS_MAX) {
        return *v != 0 && vm_module_set_kind(&m, m.kind, static_cast<unsigned>(*v)) != 0;
    } else if (key == "version" && *v <= 255) {
        m.version = static_cast<unsigned char>(*v);
    } else if (key == "serial-count" && *v <= 255) {
        m.serial_count = static_cast<int>(*v);
    } else if (key == "others" && *v <= 100000) {
        m.others = static_cast<std::uint32_t>(*v);
    } else if (key == "generation" && *v <= UINT32_MAX) {
        m.generation = static_cast<std::uint32_t>(*v);
    } else {
        return false;
    }
    return true;
}

struct Options {
    std::string file;
    std::optional<std::string> serial;
    std::optional<unsigned> id;
    std::span<char *> command; /* the command and its arguments */
};

/* The module the options name; nullptr with a message on stderr. */
vm::Module *Select(vm::Machine &machine, const Options &o)
{
    if (o.id) {
        vm::Module *m = machine.Find(*o.id);
        if (m == nullptr)
            Fail("no module numbered " + std::to_string(*o.id));
        return m;
    }
    if (!o.serial)
        return &machine.modules.front();
    vm::Module *found = nullptr;
    for (vm::Module &m : machine.modules) {
        if (SerialOf(m.state) != *o.serial)
            continue;
        if (found != nullptr) {
            Fail("several modules carry the serial number " + *o.serial + ": name one with --id");
            return nullptr;
        }
        found = &m;
    }
    if (found == nullptr)
        Fail("no module with the serial number " + *o.serial);
    return found;
}

/* hold SECONDS: the module's exchange lock, taken and kept. */
int Hold(const Options &o, std::string_view seconds_text)
{
    double seconds = 0;
    const auto [end, ec] =
        std::from_chars(seconds_text.data(), seconds_text.data() + seconds_text.size(), seconds);
    if (ec != std::errc() || end != seconds_text.data() + seconds_text.size() || !(seconds >= 0) ||
        seconds > kHoldMaxSeconds)
        return Usage();
    unsigned id = 0;
    {
        vm::StateFile file(o.file);
        if (!file.ok())
            return Fail("cannot read " + o.file);
        const vm::Module *m = Select(file.machine(), o);
        if (m == nullptr)
            return 1;
        id = m->id;
    } /* the state file's lock is given back before the wait */
    vm::FileLock lock;
    switch (lock.TryFor(vm::ModuleLockPath(o.file, id), kHoldTakeMs)) {
    case vm::FileLock::Result::Taken:
        break;
    case vm::FileLock::Result::Busy:
        return Fail("another program kept the exchange lock of " + vm::DevicePath(id));
    case vm::FileLock::Result::Failed:
        return Fail("cannot lock " + vm::ModuleLockPath(o.file, id));
    }
    std::printf("held\n");
    std::fflush(stdout);
    vm::SleepMs(static_cast<unsigned>(seconds * 1000.0 + 0.5));
    return 0;
}

int Run(const Options &o)
{
    const std::string_view cmd = o.command[0];
    const std::size_t args = o.command.size() - 1;
    auto arg = [&](std::size_t i) { return std::string_view(o.command[i]); };

    if (cmd == "hold" && args == 1)
        return Hold(o, arg(1));

    vm::StateFile file(o.file);
    if (!file.ok())
        return Fail("cannot read " + o.file);
    vm::Machine &machine = file.machine();

    if (cmd == "add" && args >= 1 && args <= 3) {
        if (o.serial || o.id)
            return Usage();
        const int kind = args >= 2 ? vm_kind_from_name(o.command[2]) : VM_KIND_PURLANE;
        unsigned relays = 0; /* the kind's own count */
        bool relays_ok = true;
        if (args == 3) {
            const std::optional<unsigned> n = Number<unsigned>(arg(3));
            relays = n.value_or(0);
            relays_ok = relays != 0;
        }
        vm_module probe;
        vm_module_default(&probe);
        if (kind < 0 || !relays_ok || !vm_module_set_kind(&probe, static_cast<vm_kind>(kind), relays)) {
            if (kind >= 0 && relays_ok)
                std::fprintf(stderr, "purlane-vm: a %s board has no %s relays\n", o.command[2],
                             o.command[3]);
            return Usage();
        }
        if (!ValidSerial(arg(1), static_cast<vm_kind>(kind))) {
            std::fprintf(stderr, "purlane-vm: bad serial number: %s\n", o.command[1]);
            return 2;
        }
        if (machine.modules.size() >= vm::kFileModulesMax)
            return Fail("the file holds " + std::to_string(vm::kFileModulesMax) + " modules already");
        vm::Module &added = machine.Add();
        (void)added.SetKind(static_cast<vm_kind>(kind), relays);
        vm_module_set_serial(&added.state, o.command[1]);
        if (!file.Save())
            return Fail("cannot write " + o.file);
        std::printf("%s\n", vm::DevicePath(added.id).c_str());
        return 0;
    }

    vm::Module *m = Select(machine, o);
    if (m == nullptr)
        return 1;
    if (cmd == "show" && args == 0) {
        std::printf("file=%s\n", o.file.c_str());
        if (o.serial || o.id) {
            Show(*m, m == &machine.modules.front());
            return 0;
        }
        for (const vm::Module &each : machine.modules) {
            if (&each != &machine.modules.front())
                std::printf("[module]\n");
            Show(each, &each == &machine.modules.front());
        }
        return 0;
    }
    if (cmd == "plug" && args == 0) {
        Set(m->state, "plugged", "1");
    } else if (cmd == "unplug" && args == 0) {
        Set(m->state, "plugged", "0");
    } else if (cmd == "reset" && args == 0) {
        m->Reset(); /* a fresh module: old channels stay dead */
    } else if (cmd == "fault" && args == 1) {
        if (!Set(m->state, "fault", arg(1)))
            return Usage();
    } else if (cmd == "set" && args == 2) {
        if (!Set(m->state, arg(1), arg(2))) {
            std::fprintf(stderr, "purlane-vm: bad value for %s: %s\n", o.command[1], o.command[2]);
            return 2;
        }
    } else if (cmd == "remove" && args == 0) {
        if (machine.modules.size() == 1)
            return Fail("the last module cannot be removed; unplug it instead");
        machine.modules.erase(machine.modules.begin() + (m - machine.modules.data()));
    } else {
        return Usage();
    }
    if (!file.Save())
        return Fail("cannot write " + o.file);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::span<char *> all(argv, static_cast<std::size_t>(argc));
    Options o;
    std::size_t i = 1;
    for (; i < all.size() && std::strncmp(all[i], "--", 2) == 0; i++) {
        const std::string_view opt = all[i];
        if (opt == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= all.size())
            return Usage();
        const char *value = all[++i];
        if (opt == "--file" && o.file.empty() && value[0] != '\0') {
            o.file = value;
        } else if (opt == "--serial" && !o.serial && !o.id) {
            o.serial = value;
        } else if (opt == "--id" && !o.serial && !o.id) {
            o.id = Number<unsigned>(value);
            if (!o.id)
                return Usage();
        } else {
            return Usage();
        }
    }
    if (i >= all.size())
        return Usage();
    if (o.file.empty())
        o.file = vm_file_path();
    o.command = all.subspan(i);
    return Run(o);
}
