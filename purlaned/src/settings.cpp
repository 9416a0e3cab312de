/*
 * Turns command-line arguments and an optional config file into a Settings value, or into an Exit
 * result carrying text and an exit code. ParseArguments stores the command line first and the file
 * second into one variables_map; since store keeps values already present, the command line wins.
 * It then copies the text settings, checks each value and derives defaults such as the TLS port
 * and the instance name. SplitListen and LoopbackHost check addresses with inet_pton, and
 * ReadSecretLine and ReadPasswordFile read small secret files with a size cap.
 */
#include "settings.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/program_options.hpp>

#include "log.hpp"

namespace po = boost::program_options;

namespace purlaned {

namespace {

// Bounds of --poll-interval in seconds; the usage message repeats them as text, so both must
// change together.
constexpr double kMinPoll = 0.1, kMaxPoll = 3600;
// A secret file larger than this is refused rather than cut.
constexpr std::size_t kMaxSecretFile = 4096; // a password or token file

// The settings that the file and the command line share.
po::options_description SharedOptions()
{
    // Used for both the command line and parse_config_file, so the file accepts exactly these
    // names and never --config, --help or --version.
    po::options_description d("Settings (also in --config FILE, as name = value)");
    // clang-format off
    d.add_options()
        ("mqtt-host", po::value<std::string>()->value_name("HOST"),
            "broker host name or address (default localhost); off: no MQTT")
        ("mqtt-port", po::value<int>()->value_name("PORT"),
            "broker port (default 1883, 8883 with --mqtt-ca)")
        ("mqtt-username", po::value<std::string>()->value_name("NAME"),
            "user name at the broker")
        ("mqtt-password-file", po::value<std::string>()->value_name("FILE"),
            "file whose first line is the broker password")
        ("mqtt-ca", po::value<std::string>()->value_name("FILE"),
            "CA certificate(s) in PEM: connect with TLS and check the broker against them")
        ("base-topic", po::value<std::string>()->value_name("TOPIC"),
            "first level(s) of every topic (default purlane)")
        ("discovery-prefix", po::value<std::string>()->value_name("TOPIC"),
            "Home Assistant discovery prefix (default homeassistant)")
        ("instance", po::value<std::string>()->value_name("NAME"),
            "this service's name in its topics, <base>/<instance>/..., one per service on a broker "
            "(default: the host name)")
        ("poll-interval", po::value<double>()->value_name("SECONDS"),
            "how often the modules are listed and their relays read (default 2)")
        ("max-on", po::value<std::vector<std::string>>()->composing()->value_name("MODULE/RELAY=SECONDS"),
            "switch that relay off after it has been ON that long (MODULE or RELAY may be *); repeatable")
        ("pulse-ms", po::value<long long>()->value_name("MS"),
            "length of the pulse of each relay's Home Assistant button (default 1000)")
        ("http-listen", po::value<std::string>()->value_name("ADDRESS:PORT"),
            "where the HTTP API and web panel listen (default 127.0.0.1:8430); off: no HTTP")
        ("http-token-file", po::value<std::string>()->value_name("FILE"),
            "file whose first line is the token every API request must bear (made, readable by the group "
            "purlane, when missing); needed beyond loopback");
    // clang-format on
    return d;
}

po::options_description CommandLineOnly()
{
    po::options_description d("Options");
    // clang-format off
    d.add_options()
        ("help,h", "show this help and exit")
        ("version", "show the version and exit")
        ("config", po::value<std::string>()->value_name("FILE"), "read settings from FILE");
    // clang-format on
    return d;
}

// "HOST:PORT" or "[V6]:PORT" into its parts; PORT 0 to 65535.
bool SplitListen(const std::string &text, std::string &host, int &port)
{
    // Splitting at the last colon lets "[::1]:8430" give host "[::1]" and port text "8430"; a
    // leading colon would leave an empty host and is refused.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = text.substr(0, colon);
    // A bracketed host must parse as IPv6 and is stored without its brackets, so http_host holds
    // the bare address.
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        host = host.substr(1, host.size() - 2);
        in6_addr a6;
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1)
            return false;
    } else if (host.find(':') != std::string::npos) {
        return false; // an IPv6 address needs its brackets
    }
    std::string_view digits(text.data() + colon + 1, text.size() - colon - 1);
    // More than five digits cannot be a port and is refused before conversion.
    if (digits.empty() || digits.size() > 5)
        return false;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars must consume every digit, so "80x" fails; port 0 passes here and means any free
    // port.
    return ec == std::errc() && end == digits.data() + digits.size() && port >= 0 && port <= 65535;
}

// Usage errors exit with code 2 and end with a hint to --help.
ParseResult Usage(std::string message)
{
    ParseResult r;
    r.action = ParseResult::Action::Exit;
    r.exit_code = 2;
    r.output = "purlaned: " + std::move(message) + "\nTry 'purlaned --help'.\n";
    return r;
}

} // namespace

// Among names only the literal "localhost" counts; any other name is treated as not loopback,
// whatever it resolves to.
bool LoopbackHost(const std::string &host)
{
    if (host == "localhost")
        return true;
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6;
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

std::string ClearPasswordWarning(const Settings &settings, bool has_password)
{
    // Empty, meaning no warning, when there is no password, a CA file turns TLS on, or the broker
    // is a loopback host.
    if (!has_password || !settings.mqtt_ca.empty() || LoopbackHost(settings.mqtt_host))
        return {};
    return "the broker " + settings.mqtt_host +
           " is not on this host and TLS is off (--mqtt-ca): the password crosses the network in clear";
}

std::string UsageText()
{
    std::ostringstream out;
    out << "Usage: purlaned [OPTION]...\n"
           "Bridge the present Purlane relay modules to an MQTT broker, with Home Assistant\n"
           "discovery. See purlaned(8).\n\n"
        << CommandLineOnly() << '\n'
        << SharedOptions() << "\n";
    return out.str();
}

ParseResult ParseArguments(const std::vector<std::string> &args, const std::string &host_name)
{
    po::options_description all;
    all.add(CommandLineOnly()).add(SharedOptions());
    po::variables_map vm;
    try {
        // args[0] is the program name and is dropped; an empty vector gives no arguments.
        std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
        // No abbreviations: "--mqtt-password x" must not pass for
        // "--mqtt-password-file x".
        po::store(po::command_line_parser(rest)
                      .options(all)
                      .style(po::command_line_style::default_style & ~po::command_line_style::allow_guessing)
                      .run(),
                  vm);
        // --help and --version are handled before the config file is read, so an unreadable file
        // does not hide them.
        if (vm.count("help")) {
            ParseResult r;
            r.action = ParseResult::Action::Exit;
            r.output = UsageText();
            return r;
        }
        if (vm.count("version")) {
            ParseResult r;
            r.action = ParseResult::Action::Exit;
            r.output = "purlaned " PURLANED_VERSION "\n";
            return r;
        }
        if (vm.count("config")) {
            // --max-on is composing, so its values from the file are added after those from the
            // command line instead of being ignored.
            const std::string &file = vm["config"].as<std::string>();
            std::ifstream in(file);
            if (!in)
                return Usage("cannot read config file " + file);
            // Settings only: --config and --help have no place in the file.
            po::store(po::parse_config_file(in, SharedOptions(), false), vm);
        }
        po::notify(vm);
    } catch (const po::unknown_option &e) {
        // Only the name: "--mqtt-password=SECRET" must not be echoed back.
        std::string name = e.get_option_name();
        // The text from '=' on is cut off, so a value written inline never reaches the message.
        return Usage("unrecognised option '" + name.substr(0, name.find('=')) + "'");
    } catch (const po::error &e) {
        return Usage(e.what());
    }

    ParseResult r;
    Settings &s = r.settings;
    // Copies a string setting only when given, so the defaults in Settings otherwise stay.
    auto text = [&](const char *name, std::string &out) {
        if (vm.count(name))
            out = vm[name].as<std::string>();
    };
    text("mqtt-host", s.mqtt_host);
    text("mqtt-username", s.mqtt_username);
    text("mqtt-password-file", s.mqtt_password_file);
    text("mqtt-ca", s.mqtt_ca);
    text("base-topic", s.topics.base);
    text("discovery-prefix", s.topics.discovery_prefix);
    text("http-token-file", s.http_token_file);

    // "off" turns MQTT off rather than naming a host; an empty host is refused outright.
    if (s.mqtt_host.empty())
        return Usage("--mqtt-host is empty");
    s.mqtt = s.mqtt_host != "off";
    if (vm.count("http-listen")) {
        const std::string &listen = vm["http-listen"].as<std::string>();
        s.http = listen != "off";
        if (s.http && !SplitListen(listen, s.http_host, s.http_port))
            return Usage("--http-listen must be ADDRESS:PORT (e.g. 127.0.0.1:8430 or [::1]:8430) or off");
    }
    if (!s.mqtt && !s.http)
        return Usage("--mqtt-host off and --http-listen off leave nothing to serve");
    // A listen address other than localhost or a loopback address needs a token file; this refusal
    // exits with code 2 but without the --help hint.
    if (s.http && s.http_token_file.empty() && !LoopbackHost(s.http_host)) {
        // One line, no hint: this is the whole story.
        ParseResult refusal;
        refusal.action = ParseResult::Action::Exit;
        refusal.exit_code = 2;
        refusal.output = "purlaned: --http-listen " + s.http_host +
                         " is reachable beyond this host: it needs --http-token-file\n";
        return refusal;
    }
    // An explicit port wins; otherwise 8883 when --mqtt-ca turns TLS on, else the 1883 default.
    if (vm.count("mqtt-port")) {
        int port = vm["mqtt-port"].as<int>();
        if (port < 1 || port > 65535)
            return Usage("--mqtt-port must be 1 to 65535");
        s.mqtt_port = port;
    } else if (!s.mqtt_ca.empty()) {
        s.mqtt_port = 8883;
    }
    if (!s.mqtt_password_file.empty() && s.mqtt_username.empty())
        return Usage("--mqtt-password-file needs --mqtt-username");
    if (!ValidTopicPrefix(s.topics.base))
        return Usage("--base-topic must be topic levels without wildcards, e.g. purlane or home/relays");
    if (!ValidTopicPrefix(s.topics.discovery_prefix))
        return Usage("--discovery-prefix must be topic levels without wildcards");
    if (vm.count("instance")) {
        s.topics.instance = vm["instance"].as<std::string>();
        // The given instance must already equal its SafeLevel form, so "my host" is refused rather
        // than turned into "my_host".
        if (s.topics.instance.empty() || s.topics.instance.size() > 64 ||
            SafeLevel(s.topics.instance) != s.topics.instance || s.topics.instance == kReservedName)
            return Usage("--instance must be 1 to 64 letters, digits, '-' or '_', and not bridge");
    } else {
        // The host name is cut to 64 bytes before SafeLevel, which replaces byte for byte, so the
        // default keeps within the 64-byte limit; an empty result or "bridge" falls back to
        // "purlaned".
        s.topics.instance = SafeLevel(host_name.substr(0, 64));
        if (s.topics.instance.empty() || s.topics.instance == kReservedName)
            s.topics.instance = "purlaned";
    }
    if (vm.count("max-on")) {
        // Rules keep their given order; the first that ParseMaxOnRule rejects ends parsing with
        // its text passed through log::Quote.
        for (const std::string &text : vm["max-on"].as<std::vector<std::string>>()) {
            std::optional<MaxOnRule> rule = ParseMaxOnRule(text);
            if (!rule)
                return Usage("--max-on must be MODULE/RELAY=SECONDS (e.g. PRL-0042/1=1800 or */*=3600), "
                             "SECONDS from 0.1 to 604800, not " + log::Quote(text));
            s.max_on.push_back(std::move(*rule));
        }
    }
    if (vm.count("pulse-ms")) {
        // Checked as long long before narrowing, so a value above kMaxPulseMs cannot wrap in the
        // uint32_t.
        long long ms = vm["pulse-ms"].as<long long>();
        if (ms < 1 || ms > kMaxPulseMs)
            return Usage("--pulse-ms must be 1 to " + std::to_string(kMaxPulseMs));
        s.button_pulse_ms = static_cast<std::uint32_t>(ms);
    }
    if (vm.count("poll-interval")) {
        double seconds = vm["poll-interval"].as<double>();
        // Written as a negated range so that NaN fails too.
        if (!(seconds >= kMinPoll && seconds <= kMaxPoll))
            return Usage("--poll-interval must be 0.1 to 3600 seconds");
        // Rounded to the nearest millisecond: 0.1234 seconds gives 123 ms.
        s.poll_interval = std::chrono::milliseconds(std::llround(seconds * 1000));
    }
    return r;
}

// Reads one byte past the cap, so a 4096-byte file passes and a 4097-byte one is refused without
// reading further. The error names the file and never holds its content.
bool ReadSecretLine(const std::string &path, const char *what, std::string &line, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::string("cannot read ") + what + " " + path;
        return false;
    }
    std::string content(kMaxSecretFile + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(in.gcount()));
    if (content.size() > kMaxSecretFile) {
        error = std::string(what) + " " + path + " is larger than 4 KiB";
        return false;
    }
    // The line ends at the first CR or LF, so "abc\r\nxyz" gives "abc"; a file without either is
    // taken whole.
    content.resize(std::min(content.find_first_of("\r\n"), content.size()));
    line = std::move(content);
    return true;
}

// The password is not trimmed or checked for characters; only an empty first line is refused.
bool ReadPasswordFile(const std::string &path, std::string &password, std::string &error)
{
    std::string line;
    if (!ReadSecretLine(path, "password file", line, error))
        return false;
    if (line.empty()) {
        error = "password file " + path + " holds no password on its first line";
        return false;
    }
    password = std::move(line);
    return true;
}

} // namespace purlaned
