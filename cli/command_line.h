// The command line: options, the command word and its operands, checked
// before any module is touched (a usage error exits 2 and switches nothing).
//
//   purlane [--json] [--serial S | --path P] COMMAND [OPERANDS]
#ifndef PURLANE_CLI_COMMAND_LINE_H
#define PURLANE_CLI_COMMAND_LINE_H

#include <chrono>
#include <optional>
#include <string_view>

namespace purlane::cli {

// A duration: whole hours, minutes, seconds or milliseconds ("1h", "5m",
// "2s", "500ms"), or several of them from the largest unit down, each once
// ("1h30m", "1m30s", "2s500ms"); from 1 ms to one day in all.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view arg);

// The whole run: parses @p argv, runs the command, returns the exit status
// (or ends the process by the signal that cut a pulse short).
int Main(int argc, char **argv);

} // namespace purlane::cli

#endif
