/*
 * Carries out each command on an already opened module and writes what it saw into a Report,
 * returning the exit status that Report::Done or Report::Fail gives. Exchanges go on after a
 * failure: FirstFailure keeps only the first failure's text and code, and CommandFailed turns them
 * into one error line with advice chosen from the code. Switch serves both the on/off commands and
 * Pulse, which switches on, waits on StopSignals, then switches off even when switching on failed.
 * List needs no open module and works from purlane::ListModules alone.
 */
#include "commands.h"

#include <array>
#include <iostream>

#include "choose.h"
#include "stop_signals.h"

namespace purlane::cli {

using purlane::Errc;

namespace {

// Relay numbers start at 1 and bit 0 is relay 1: with mask 0b10, relay 2 gives (2 >> 1) & 1 = 1
// and relay 1 gives 0. The relay must be at least 1.
bool IsOn(unsigned mask, unsigned relay)
{
    return (mask >> (relay - 1)) & 1u;
}

// What to do about a failed exchange with an open module.
std::string Advice(std::error_code ec)
{
    // Any other code, an empty one included (the module answered, but not as asked), gets the
    // cable advice.
    if (ec == Errc::Busy)
        return "another program is using the module: retry when it is done";
    if (ec == Errc::Unplugged)
        return "plug the module in again and retry";
    return "check the cable and retry";
}

// The first failure of a command, kept for its error line.
struct FirstFailure {
    std::string what;
    std::error_code ec; // empty: the module answered, but not as asked

    // Only the first note with a non-empty text is kept and later ones are dropped, so the order
    // of the calls decides which reason the error line gives.
    void Note(std::string w, std::error_code e = {})
    {
        if (what.empty()) {
            what = std::move(w);
            ec = e;
        }
    }
    // A failure is known by its text, not by its code, so a note with an empty code still counts.
    explicit operator bool() const { return !what.empty(); }
};

// Every command failure exits 1 with the JSON error "command-failed"; only the appended advice
// depends on the code.
int CommandFailed(Report &report, const std::string &message, std::error_code ec)
{
    return report.Fail(kExitFailed, "command-failed", message + ": " + Advice(ec));
}

} // namespace

// Asks for the version, the serial number and the relays in turn, noting a failure but going on,
// so the report shows every answer that did come.
int Status(purlane::Module &m, Report &report)
{
    FirstFailure failure;
    unsigned version = 0;
    std::error_code version_ec = m.Version(version);
    // NotSupported is not noted as a failure: the text says "none", while JSON gets null because
    // version_ec is still set.
    const bool no_version = version_ec == Errc::NotSupported; // the kind has none
    if (version_ec && !no_version)
        failure.Note("version: " + version_ec.message(), version_ec);
    else if (!version_ec && version == 0)
        failure.Note("it reported version 0"); // no firmware has version 0

    std::array<unsigned char, PRL_SERIAL_MAX> serial{};
    size_t length = 0;
    std::error_code serial_ec = m.Serial(serial, length);
    if (serial_ec)
        failure.Note("serial number: " + serial_ec.message(), serial_ec);
    // On a failed read the span is empty, so nothing of the buffer is shown.
    const Bytes serial_bytes(serial.data(), serial_ec ? 0 : length);

    unsigned mask = 0;
    std::error_code relays_ec = m.GetRelays(mask);
    if (relays_ec)
        failure.Note("relays: " + relays_ec.message(), relays_ec);

    // The object is filled before any failure is reported, so a JSON failure still carries the
    // answers gathered.
    report.Object()["version"] = version_ec ? Json(nullptr) : Json(version);
    report.Object()["serial"] = serial_ec ? Json(nullptr) : JsonBytes(serial_bytes);
    report.Line("version: " + (no_version   ? std::string("none")
                               : version_ec ? std::string("unknown")
                                            : std::to_string(version)));
    report.Line("serial: " + (serial_ec ? std::string("unknown") : TextBytes(serial_bytes)));
    // All relay states come from the one mask; when that read failed, every relay is reported as
    // "unknown".
    for (unsigned relay = 1; relay <= m.Relays(); relay++)
        report.Relay(relay, relays_ec ? std::nullopt : std::optional<bool>(IsOn(mask, relay)));
    if (failure)
        return CommandFailed(report,
                             "the relay module did not answer every question (" + failure.what + ")",
                             failure.ec);
    return report.Done();
}

namespace {

// Switches the relays and reads them back: a relay is done only when the
// module confirmed the switch and the relay now reads as asked. Every relay
// of the board at once where the board can; returns the first failure.
FirstFailure Switch(purlane::Module &m, Report &report, RelayChoice which, bool on)
{
    FirstFailure failure;
    const std::string switched = std::string(" switched ") + (on ? "on" : "off");
    if (which.All()) {
        // A board without a command for all relays is switched relay by
        // relay, stopping at the first failure: then every relay is tried
        // on its own all the same, so that "off" leaves no relay on that
        // could be switched off.
        if (m.SetAll(on)) {
            // Reached when SetAll returned an error: each relay is then set on its own, and a
            // failing relay is noted without ending the loop.
            for (unsigned relay = 1; relay <= m.Relays(); relay++)
                if (std::error_code ec = m.SetRelay(relay, on))
                    failure.Note("relay " + std::to_string(relay) + " was not" + switched +
                                     " (the module did not confirm: " + ec.message() + ")",
                                 ec);
        }
        // The read-back runs whether SetAll succeeded or not, so a relay that reads other than
        // asked fails the command even when every switch was confirmed.
        unsigned mask = 0;
        std::error_code get_ec = m.GetRelays(mask);
        if (get_ec)
            failure.Note("the relays were not" + switched + " (reading them back failed: " +
                             get_ec.message() + ")",
                         get_ec);
        for (unsigned relay = 1; relay <= m.Relays(); relay++) {
            report.Relay(relay, get_ec ? std::nullopt : std::optional<bool>(IsOn(mask, relay)));
            // Compared only when the read succeeded. For example, "on" with mask 0b01 on a
            // two-relay board notes relay 2.
            if (!get_ec && IsOn(mask, relay) != on)
                failure.Note("relay " + std::to_string(relay) + " was not" + switched +
                             " (the module reads it as not switched)");
        }
        return failure;
    }
    const std::string name = "relay " + std::to_string(which.relay) + " was not" + switched;
    std::error_code set_ec = m.SetRelay(which.relay, on);
    bool state = false;
    // Read back even when the switch failed, so the report shows the state the relay is actually
    // in.
    std::error_code get_ec = m.GetRelay(which.relay, state);
    report.Relay(which.relay, get_ec ? std::nullopt : std::optional<bool>(state));
    // The order of the checks chooses the reason: an unconfirmed switch wins over a failed read,
    // which wins over a wrong state.
    if (set_ec)
        failure.Note(name + " (the module did not confirm: " + set_ec.message() + ")", set_ec);
    else if (get_ec)
        failure.Note(name + " (reading it back failed: " + get_ec.message() + ")", get_ec);
    else if (state != on)
        failure.Note(name + " (the module reads it as not switched)");
    return failure;
}

} // namespace

int SwitchCommand(purlane::Module &m, Report &report, RelayChoice which, bool on)
{
    FirstFailure failure = Switch(m, report, which, on);
    // The relays were already reported by Switch; Done or Fail only close the run.
    return failure ? CommandFailed(report, failure.what, failure.ec) : report.Done();
}

int Read(purlane::Module &m, Report &report, unsigned relay)
{
    bool on = false;
    std::error_code ec = m.GetRelay(relay, on);
    // Text mode prints the bare state word, without the "relay N:" of Report::Relay; on a failed
    // read stdout gets nothing and the error goes to stderr.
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
    // Reported under the code's own name, not "command-failed", and without the cable advice.
    if (ec == Errc::NotSupported)
        return report.Fail(kExitFailed, CodeName(ec),
                           std::string("this ") + prl_kind_name(m.Kind()) +
                               " board has no firmware version to report (" + ec.message() + ")");
    // A version of 0 leaves ec empty, so Advice gives the cable advice.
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

int List(const Choice &choice, Report &report)
{
    std::error_code ec;
    auto modules = purlane::ListModules(ec);
    if (ec)
        return report.Fail(kExitFailed, CodeName(ec),
                           "the modules could not be listed (" + ec.message() +
                               "): check that the HID devices can be read");
    // Both filters apply when both are given; a --serial filter also drops every module that could
    // not be asked, since its serial number is unknown.
    std::erase_if(modules, [&](const purlane::ModuleInfo &m) {
        return (choice.path && m.path != *choice.path) ||
               (choice.serial && (m.status || m.SerialText() != *choice.serial));
    });
    // Only a filtered search that finds nothing is an error; an unfiltered empty list still exits
    // 0 with an empty "modules" array.
    if (modules.empty() && (choice.path || choice.serial))
        return report.Fail(kExitFailed, "not-found",
                           "no relay module has " +
                               (choice.path ? "the path '" + *choice.path + "'"
                                            : "the serial number '" +
                                                  TextBytes(AsBytes(*choice.serial)) + "'"));
    Json list = Json::array();
    for (const purlane::ModuleInfo &m : modules) {
        const bool asked = !m.status;
        // A module that answered but whose kind has no version shows "-" in text and null in JSON.
        const bool versioned = asked && m.version != 0; // 0: the kind has none
        list.push_back({{"serial", asked ? JsonBytes(m.serial) : Json(nullptr)},
                        {"version", versioned ? Json(m.version) : Json(nullptr)},
                        {"path", m.path},
                        {"identified", m.identified},
                        {"status", CodeName(m.status)},
                        {"kind", prl_kind_name(m.kind)},
                        {"relays", m.relays}});
        // the columns scripts know first, then kind and relay count
        report.Line((asked ? TextBytes(m.serial) : "-") + '\t' +
                    (versioned ? std::to_string(m.version) : "-") + '\t' + m.path + '\t' +
                    (asked ? "identified" : m.status.message()) + '\t' + prl_kind_name(m.kind) + '\t' +
                    std::to_string(m.relays));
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

int Pulse(purlane::Module &m, Report &report, RelayChoice which, std::chrono::milliseconds duration,
          int &stopped)
{
    // Constructed before the first switch, so a stop signal that comes while the relays are being
    // switched on is caught too.
    StopSignals stop;
    FirstFailure on = Switch(m, report, which, true);
    report.Flush(); // a caller watching the output sees the relays on
    // When switching on failed there is no wait, and the relays go straight to being switched off.
    if (!on)
        stop.Wait(duration);
    FirstFailure off = Switch(m, report, which, false);
    // Finish runs after the relays are off, so a signal that came during the switch off still
    // counts.
    const int signal = stop.Finish();
    report.Object()["duration_ms"] = duration.count();
    if (off) // the one failure that leaves a relay on: no signal hides it
        return CommandFailed(report, off.what, off.ec);
    // Set only after the relays were switched off, so a run that may have left a relay on returns
    // its failure status instead of ending by the signal.
    stopped = signal;
    // A failed switch on is reported ahead of an interruption.
    if (on)
        return CommandFailed(report, on.what + "; switched off again", on.ec);
    if (stopped)
        return report.Fail(kExitFailed, "interrupted",
                           "the pulse was cut short by " + StopSignals::Name(stopped) +
                               ": the relays are off again");
    return report.Done();
}

} // namespace purlane::cli
