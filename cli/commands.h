// The commands that talk to a module: each runs its exchanges, reports what
// it saw and returns the exit status. A command never stops at the first
// failed relay: it tries them all and reports the first failure.
#ifndef PURLANE_CLI_COMMANDS_H
#define PURLANE_CLI_COMMANDS_H

#include <chrono>

#include "choose.h"
#include "output.h"
#include "purlane.hpp"

namespace purlane::cli {

// The relays an operand names: one relay (1 to the board's relay count) or
// every relay of the board.
struct RelayChoice {
    unsigned relay = 0; // 0: every relay

    bool All() const { return relay == 0; }
};

// Version (none for a kind that has none), serial number and every relay.
int Status(purlane::Module &m, Report &report);
// Switches the relays @p which names and reads them back; "all" switches
// every relay at once where the board can.
int SwitchCommand(purlane::Module &m, Report &report, RelayChoice which, bool on);
int Read(purlane::Module &m, Report &report, unsigned relay);
int Version(purlane::Module &m, Report &report);
int Serial(purlane::Module &m, Report &report);
// Every module present, one line (or one JSON entry) each. --serial or
// --path keeps only the modules that match.
int List(const Choice &choice, Report &report);
// Switches the relays on, waits, switches them off. A stop signal at any
// point ends the wait early; the relays are switched off all the same, and
// so they are when switching on failed (the module may have switched while
// its confirmation was lost). Sets @p stopped to the signal that came, when
// the relays are off again.
int Pulse(purlane::Module &m, Report &report, RelayChoice which, std::chrono::milliseconds duration,
          int &stopped);

} // namespace purlane::cli

#endif
