// A wait that a stop signal ends: a pulse waits between switching its
// relays on and off, and Ctrl-C (SIGINT, SIGTERM, SIGHUP on POSIX; Ctrl-C,
// Ctrl-Break, a closing console on Windows) cuts the wait short without
// interrupting an exchange with the module. One file per platform holds the
// catching; CMake picks the one that is built.
#ifndef PURLANE_CLI_STOP_SIGNALS_H
#define PURLANE_CLI_STOP_SIGNALS_H

#include <chrono>
#include <memory>
#include <string>

namespace purlane::cli {

// Catches the stop signals from construction until Finish (or the end of the
// object). One at a time in a process.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Waits @p duration; true when the time passed, false when a stop came.
    bool Wait(std::chrono::milliseconds duration);
    // Stops catching: a stop still pending is taken first. Returns the stop
    // that came (0 none).
    int Finish();
    // The stop's name for a message ("SIGINT", "Ctrl-C", ...).
    static std::string Name(int stop);

private:
    struct Saved; // what catching replaced, restored by Finish
    std::unique_ptr<Saved> saved_;
    bool finished_ = false;
};

// Ends the process as the caller expects of a program stopped by @p stop:
// by the signal itself on POSIX (a shell loop sees it), with status 1 on
// Windows.
[[noreturn]] void EndBy(int stop);

} // namespace purlane::cli

#endif
