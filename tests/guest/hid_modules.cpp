// hid_modules - two emulated modules at once through a real HID stack, with
// the module API (purlane_modules.h through purlane.hpp): hidraw natively,
// Wine's SetupAPI through the 32-bit Purlane.dll.
//
//   hid_modules STATE-FILE SERIAL-A SERIAL-B [--replug | --stale]
//       Both modules must be plugged in STATE-FILE (purlane-uhid-module
//       presents them). Lists both, switches each by serial number and checks
//       the state file, then unplugs B with a handle to each open: B's handle
//       and a reopen of B fail, A keeps switching. --replug then plugs B back
//       and opens it again (not under Wine: it sees no hot-plug without
//       udevd). B is left unplugged without --replug. --stale: the system
//       keeps listing an unplugged device (Wine without udevd), so reopening
//       B may also fail with PRL_E_IO.
//   hid_modules STATE-FILE --switch SERIAL SECONDS
//   hid_modules STATE-FILE --read SERIAL SECONDS
//       For two processes on one module at once: --switch toggles relay 1
//       and reads it back, --read expects relay 2 on and version 7 at every
//       reply (the caller switches relay 2 on first). A reply meant for the
//       other process fails a check. Runs SECONDS, then prints the count.
//   hid_modules STATE-FILE --board SERIAL RELAYS
//       A board switched by feature reports (kind hid-relay) with RELAYS
//       relays beside the modules, all its relays off: listed once with its
//       kind, relay count and no version, a module of the other kind listed
//       too; opened by serial number; every relay on and off at once, each
//       relay alone, relays outside 1..RELAYS refused, no firmware version.
//       Leaves only relay RELAYS on, for the caller to check on the device.
//
// Prints one line per failed or notable check; the exit status is the number
// of failed checks (at most 100), 100 for a usage error.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "purlane.hpp"
#include "virtual_machine.h"

namespace {

int g_failures = 0;
std::string g_state;

void Check(bool ok, const std::string &what, const std::string &detail = {})
{
    std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), detail.empty() ? "" : ": ",
                detail.c_str());
    std::fflush(stdout);
    if (!ok)
        ++g_failures;
}

std::string Why(const std::error_code &ec)
{
    return ec ? ec.message() + " (" + std::to_string(ec.value()) + ")" : "ok";
}

std::string_view SerialOf(const vm_module &m)
{
    return {reinterpret_cast<const char *>(m.serial), m.serial_length};
}

// Relay states of the module with this serial number in the state file:
// 10 * relay1 + relay2, -1 when it is not there.
int FileRelays(std::string_view serial)
{
    vm::StateFile file(g_state);
    if (!file.ok())
        return -1;
    for (const vm::Module &m : file.machine().modules)
        if (SerialOf(m.state) == serial)
            return m.state.relay[0] * 10 + m.state.relay[1];
    return -1;
}

// The firmware version of the module with this serial number in the state
// file, -1 when it is not there.
int FileVersion(std::string_view serial)
{
    vm::StateFile file(g_state);
    for (const vm::Module &m : file.machine().modules)
        if (file.ok() && SerialOf(m.state) == serial)
            return m.state.version;
    return -1;
}

// Plug or unplug the module with this serial number, as purlane-vm does.
bool SetPlugged(std::string_view serial, bool plugged)
{
    {
        vm::StateFile file(g_state);
        if (!file.ok())
            return false;
        auto &mods = file.machine().modules;
        auto it = std::find_if(mods.begin(), mods.end(),
                               [&](const vm::Module &m) { return SerialOf(m.state) == serial; });
        if (it == mods.end())
            return false;
        if (plugged && !it->state.plugged)
            it->state.generation++;
        it->state.plugged = plugged ? 1 : 0;
        if (!file.Save())
            return false;
    }
    vm::SleepMs(500); // the emulator and the HID stack follow
    return true;
}

// Switch both relays of one module by serial number and read them back.
void SwitchBySerial(const std::string &serial, bool r1, bool r2)
{
    std::error_code ec;
    purlane::Module m = purlane::Module::OpenSerial(serial, ec);
    Check(!ec, serial + ": open by serial number", Why(ec));
    if (ec)
        return;
    bool on1 = !r1, on2 = !r2;
    ec = m.SetRelay(1, r1);
    if (!ec)
        ec = m.SetRelay(2, r2);
    if (!ec)
        ec = m.GetRelay(1, on1);
    if (!ec)
        ec = m.GetRelay(2, on2);
    Check(!ec && on1 == r1 && on2 == r2, serial + ": both relays switched and read back", Why(ec));
    std::array<unsigned char, PRL_SERIAL_MAX> buf{};
    size_t length = 0;
    ec = m.Serial(buf, length);
    Check(!ec && std::string_view(reinterpret_cast<char *>(buf.data()), length) == serial,
          serial + ": the handle reports its own serial number", Why(ec));
    const int want = (r1 ? 10 : 0) + (r2 ? 1 : 0);
    const int got = FileRelays(serial);
    Check(got == want, serial + ": the state file holds the relays as switched",
          std::to_string(got) + ", want " + std::to_string(want));
}

int TwoModules(const std::string &a, const std::string &b, bool replug, bool stale)
{
    std::error_code ec;
    auto list = purlane::ListModules(ec);
    Check(!ec, "list", Why(ec));
    for (const auto &m : list)
        std::printf("     listed '%.*s' version %u %s: %s\n", static_cast<int>(m.serial.size()),
                    reinterpret_cast<const char *>(m.serial.data()), m.version, m.path.c_str(),
                    Why(m.status).c_str());
    auto find = [&](const std::string &serial) {
        return std::count_if(list.begin(), list.end(), [&](const purlane::ModuleInfo &m) {
            return !m.status && m.identified && static_cast<int>(m.version) == FileVersion(serial) &&
                   m.SerialText() == serial;
        });
    };
    Check(find(a) == 1 && find(b) == 1,
          "both modules listed once, identified, with the versions of the state file");

    // Opposite patterns: a switch that reached the wrong module shows.
    SwitchBySerial(a, true, false);
    SwitchBySerial(b, false, true);
    Check(FileRelays(a) == 10, a + ": untouched by the switches of " + b,
          std::to_string(FileRelays(a)));

    purlane::Module ma = purlane::Module::OpenSerial(a, ec);
    Check(!ec, a + ": open", Why(ec));
    purlane::Module mb = purlane::Module::OpenSerial(b, ec);
    Check(!ec, b + ": open", Why(ec));
    if (!ma || !mb)
        return g_failures;
    Check(std::string(ma.Path()) != mb.Path(), "the two handles have different paths",
          ma.Path());

    Check(SetPlugged(b, false), b + ": unplugged in the state file");
    unsigned version = 0;
    ec = mb.Version(version);
    Check(ec == purlane::Errc::Unplugged || ec == purlane::Errc::NotFound ||
              ec == purlane::Errc::Io,
          b + ": its open handle fails once it is unplugged", Why(ec));
    purlane::Module again = purlane::Module::OpenSerial(b, ec);
    Check(ec == purlane::Errc::Unplugged || ec == purlane::Errc::NotFound ||
              (stale && ec == purlane::Errc::Io),
          b + ": reopening it fails", Why(ec));
    for (bool on : {false, true, false}) {
        bool got = !on;
        ec = ma.SetRelay(1, on);
        if (!ec)
            ec = ma.GetRelay(1, got);
        Check(!ec && got == on, a + ": still switches relay 1 " + (on ? "on" : "off"), Why(ec));
    }
    Check(FileRelays(a) == 0, a + ": the state file follows", std::to_string(FileRelays(a)));
    ec = ma.Version(version);
    Check(!ec && static_cast<int>(version) == FileVersion(a), a + ": version", Why(ec));

    if (replug) {
        mb = purlane::Module();
        Check(SetPlugged(b, true), b + ": plugged back");
        purlane::Module back = purlane::Module::OpenSerial(b, ec);
        for (int i = 0; ec && i < 10; ++i) { // the device node may come a little later
            vm::SleepMs(200);
            back = purlane::Module::OpenSerial(b, ec);
        }
        Check(!ec, b + ": opens again by serial number", Why(ec));
        if (!ec) {
            ec = back.Version(version);
            Check(!ec && static_cast<int>(version) == FileVersion(b), b + ": answers again",
                  Why(ec));
        }
    }
    std::printf("%d failed checks\n", g_failures);
    return std::min(g_failures, 99);
}

// One of two processes on one module; every reply must be this process's.
int Hammer(const std::string &serial, bool switcher, double seconds)
{
    std::error_code ec;
    purlane::Module m = purlane::Module::OpenSerial(serial, ec);
    if (ec) {
        Check(false, "open " + serial, Why(ec));
        return 1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long exchanges = 0, wrong = 0, errors = 0;
    std::error_code first;
    bool on = false;
    while (std::chrono::steady_clock::now() < end && errors + wrong < 10) {
        if (switcher) {
            on = !on;
            bool got = !on;
            ec = m.SetRelay(1, on);
            if (!ec)
                ec = m.GetRelay(1, got);
            exchanges += 2;
            wrong += !ec && got != on;
        } else {
            unsigned version = 0;
            bool got = false;
            ec = m.Version(version);
            if (!ec)
                ec = m.GetRelay(2, got);
            exchanges += 2;
            wrong += !ec && (version != 7 || !got);
        }
        if (ec && !first)
            first = ec;
        errors += ec ? 1 : 0;
    }
    const char *role = switcher ? "switch relay 1" : "read version and relay 2";
    std::printf("%s: %ld exchanges, %ld wrong replies, %ld errors (first: %s)\n", role, exchanges,
                wrong, errors, Why(first).c_str());
    return wrong == 0 && errors == 0 && exchanges >= 20 ? 0 : 1;
}

// The C calls through which a board's relays are read back as a mask.
unsigned Mask(prl_module *m, int &rc)
{
    unsigned mask = 0xFFFF;
    rc = prl_get_relays(m, &mask);
    return mask;
}

int Board(const std::string &serial, unsigned relays)
{
    std::array<prl_board_info, 16> boards{};
    size_t count = 0;
    int rc = prl_list_boards(boards.data(), boards.size(), &count);
    Check(rc == PRL_OK, "list boards", prl_result_name(rc));
    int mine = 0, modules = 0;
    for (size_t i = 0; i < count && i < boards.size(); i++) {
        const prl_board_info &b = boards[i];
        const std::string text(reinterpret_cast<const char *>(b.module.serial), b.module.serial_length);
        std::printf("     listed %s '%s' %u relays, version %u %s: %s\n", prl_kind_name(b.kind), text.c_str(),
                    b.relays, b.module.version, b.module.path, prl_result_name(b.module.status));
        if (text == serial)
            mine += b.kind == PRL_KIND_HID_RELAY && b.relays == relays && b.module.version == 0 &&
                    b.module.status == PRL_OK;
        modules += b.kind == PRL_KIND_PURLANE && b.relays == 2;
    }
    Check(mine == 1, serial + ": listed once as a hid-relay board with " + std::to_string(relays) +
                         " relays and no version");
    Check(modules >= 1, "a module of the other kind listed beside it");

    prl_module *m = nullptr;
    rc = prl_open_serial(reinterpret_cast<const unsigned char *>(serial.data()), serial.size(), &m);
    Check(rc == PRL_OK, serial + ": open by serial number", prl_result_name(rc));
    if (rc != PRL_OK)
        return std::min(g_failures, 99);
    Check(prl_module_kind(m) == PRL_KIND_HID_RELAY && prl_module_relays(m) == relays,
          serial + ": the handle's kind and relay count");
    const unsigned all = (1u << relays) - 1u;
    unsigned mask = Mask(m, rc);
    Check(rc == PRL_OK && mask == 0, serial + ": every relay off at first", std::to_string(mask));

    struct Step {
        const char *what;
        std::function<int()> call;
        unsigned want; // the mask afterwards
    };
    const Step steps[] = {
        {"all on at once", [&] { return prl_set_all(m, 1); }, all},
        {"relay 1 off", [&] { return prl_set_relay(m, 1, 0); }, all & ~1u},
        {"all off at once", [&] { return prl_set_all(m, 0); }, 0},
        {"the last relay on", [&] { return prl_set_relay(m, relays, 1); }, 1u << (relays - 1)},
    };
    for (const Step &step : steps) {
        rc = step.call();
        mask = rc == PRL_OK ? Mask(m, rc) : 0xFFFF;
        Check(rc == PRL_OK && mask == step.want, serial + ": " + step.what,
              std::string(prl_result_name(rc)) + ", mask " + std::to_string(mask));
    }
    for (unsigned r = 1; r <= relays; r++) {
        int on = -1;
        rc = prl_get_relay(m, r, &on);
        Check(rc == PRL_OK && on == (r == relays), serial + ": relay " + std::to_string(r) + " read alone",
              prl_result_name(rc));
    }
    for (unsigned bad : {0u, relays + 1}) {
        rc = prl_set_relay(m, bad, 1);
        Check(rc == PRL_E_INVALID_ARGUMENT, serial + ": relay " + std::to_string(bad) + " refused",
              prl_result_name(rc));
    }
    unsigned char version = 0xAA;
    rc = prl_get_version(m, &version);
    Check(rc == PRL_E_NOT_SUPPORTED, serial + ": no firmware version", prl_result_name(rc));
    std::array<unsigned char, PRL_SERIAL_MAX> buf{};
    size_t length = 0;
    rc = prl_get_serial(m, buf.data(), buf.size(), &length);
    Check(rc == PRL_OK && std::string(reinterpret_cast<char *>(buf.data()), length) == serial,
          serial + ": the handle reports its serial number", prl_result_name(rc));
    mask = Mask(m, rc);
    Check(rc == PRL_OK && mask == 1u << (relays - 1), serial + ": only the last relay on at the end",
          std::to_string(mask));
    prl_close(m);
    std::printf("%d failed checks\n", g_failures);
    return std::min(g_failures, 99);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: hid_modules STATE-FILE SERIAL-A SERIAL-B [--replug]\n"
                             "       hid_modules STATE-FILE --switch|--read SERIAL SECONDS\n"
                             "       hid_modules STATE-FILE --board SERIAL RELAYS\n");
        return 100;
    }
    g_state = argv[1];
    const std::string_view mode = argv[2];
    if (mode == "--switch" || mode == "--read") {
        if (argc != 5)
            return 100;
        return Hammer(argv[3], mode == "--switch", std::atof(argv[4]));
    }
    if (mode == "--board") {
        const int relays = argc == 5 ? std::atoi(argv[4]) : 0;
        if (relays < 1 || relays > PRL_RELAYS_MAX)
            return 100;
        return Board(argv[3], static_cast<unsigned>(relays));
    }
    const std::string_view option = argc > 4 ? argv[4] : "";
    return TwoModules(argv[2], argv[3], option == "--replug", option == "--stale");
}
