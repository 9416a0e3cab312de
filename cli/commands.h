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

// Relays named by an operand: bit 0 relay 1, bit 1 relay 2.
using RelayMask = unsigned;

// Version, serial number and every relay.
int Status(purlane::Module &m, Report &report);
// Switches the relays in @p mask and reads each back.
int SwitchCommand(purlane::Module &m, Report &report, RelayMask mask, bool on);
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
int Pulse(purlane::Module &m, Report &report, RelayMask mask, std::chrono::milliseconds duration,
          int &stopped);

} // namespace purlane::cli

#endif
