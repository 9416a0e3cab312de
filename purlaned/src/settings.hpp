// settings.hpp - the service's settings from the command line and from
// --config FILE (the same names, one "name = value" per line, '#' comments).
// A setting on the command line wins over the same one in the file.
#ifndef PURLANED_SETTINGS_HPP
#define PURLANED_SETTINGS_HPP

#include <chrono>
#include <string>
#include <vector>

#include "commands.hpp"
#include "names.hpp"

namespace purlaned {

struct Settings {
    bool mqtt = true; // --mqtt-host off: no MQTT front door
    std::string mqtt_host = "localhost";
    int mqtt_port = 1883; // 8883 when TLS is on and no port is given
    std::string mqtt_username;
    std::string mqtt_password_file;
    std::string mqtt_ca; // TLS on when set
    Topics topics;       // base, discovery prefix, instance
    std::chrono::milliseconds poll_interval{2000};
    std::vector<MaxOnRule> max_on;     // --max-on, command line first
    std::uint32_t button_pulse_ms = 1000; // the Home Assistant button's pulse
    bool http = true; // --http-listen off: no HTTP front door
    std::string http_host = "127.0.0.1"; // an address, or localhost
    int http_port = 8430;                // 0: any free port (logged)
    std::string http_token_file;
};

// True for localhost and the loopback addresses (127.0.0.0/8, ::1).
bool LoopbackHost(const std::string &host);

// The warning to log when a broker password would cross the network in
// clear text (a password, TLS off, a broker that is not on this host);
// empty when it would not.
std::string ClearPasswordWarning(const Settings &settings, bool has_password);

struct ParseResult {
    enum class Action { Run, Exit };
    Action action = Action::Run;
    int exit_code = 0;  // Exit: 0 after --help/--version, 2 on a usage error
    std::string output; // Exit: text for stdout (exit 0) or stderr (exit 2)
    Settings settings;  // Run
};

// Read the arguments (argv[0] is skipped). @p host_name is the default
// instance name, made safe for a topic.
ParseResult ParseArguments(const std::vector<std::string> &args, const std::string &host_name);

// The first line of a small file holding a secret, without its line end;
// @p what names the file in errors ("password file"). False with @p error set
// (never the content) when it cannot be read or is larger than 4 KiB.
bool ReadSecretLine(const std::string &path, const char *what, std::string &line, std::string &error);

// The secret in a password file: its first line, without the line end.
// False with @p error set (never the content) when it cannot be read, is
// empty, or is larger than 4 KiB.
bool ReadPasswordFile(const std::string &path, std::string &password, std::string &error);

// Usage text for --help.
std::string UsageText();

} // namespace purlaned

#endif
