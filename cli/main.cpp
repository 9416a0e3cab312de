// purlane - switch and read the USB relay modules from the command line.
//
//   purlane [--json] [--serial S | --path P] COMMAND [OPERANDS]
//
// Commands: status, on N|all, off N|all, pulse N|all DURATION, read N,
// version, serial, list. Also --help and --version. Relays are numbered 1
// to the chosen board's relay count; "all" is every relay of that board.
//
// Every run lists or opens what it needs, does its work and closes, so
// nothing stays open between runs. The tool drives the module through the
// module interface of purlane.hpp: every failure comes with a result code,
// and every error line names its reason.
//
// Exit status: 0 done, 1 module not found or a command failed, 2 usage
// error (also a relay the chosen board does not have) or no single module
// chosen. An interrupted pulse switches its relays
// off, then ends by the signal that interrupted it (POSIX) or with 1
// (Windows). With --json, stdout gets exactly one JSON object per run,
// errors included.
#include <exception>
#include <iostream>

#include "command_line.h"
#include "output.h"

int main(int argc, char **argv)
{
    try {
        return purlane::cli::Main(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "purlane: " << e.what() << std::endl;
        return purlane::cli::kExitFailed;
    }
}
