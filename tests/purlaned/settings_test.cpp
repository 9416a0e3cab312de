// Settings from the command line and the config file, and the password file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "settings.hpp"

using namespace purlaned;
namespace fs = std::filesystem;

namespace {

// Fixture that gives each test its own scratch directory and removes it after the test.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name in the directory name keep concurrent runs and different
        // tests from sharing files.
        dir_ = fs::temp_directory_path() /
               ("purlaned-settings-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the content in binary mode, so newlines are not translated, and returns the path for
    // use as an argument.
    std::string File(const std::string &name, const std::string &content)
    {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

    // Puts the program name in front as argv[0]. It passes a chosen host name so the default
    // instance can be checked without the machine's real one.
    static ParseResult Parse(std::vector<std::string> args, const std::string &host = "host1")
    {
        args.insert(args.begin(), "purlaned");
        return ParseArguments(args, host);
    }

    // A usage error must exit with status 2 and name the offending option somewhere in its output.
    static void ExpectUsage(std::vector<std::string> args, const std::string &says)
    {
        ParseResult r = Parse(args);
        EXPECT_EQ(r.action, ParseResult::Action::Exit);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.output.find(says), std::string::npos) << r.output;
    }

    fs::path dir_;
};

} // namespace

TEST_F(SettingsTest, Defaults)
{
    ParseResult r = Parse({}, "kitchen.example.org");
    ASSERT_EQ(r.action, ParseResult::Action::Run);
    const Settings &s = r.settings;
    EXPECT_EQ(s.mqtt_host, "localhost");
    EXPECT_EQ(s.mqtt_port, 1883);
    EXPECT_EQ(s.topics.base, "purlane");
    EXPECT_EQ(s.topics.discovery_prefix, "homeassistant");
    EXPECT_EQ(s.topics.instance, "kitchen_example_org"); // the host name, made safe
    EXPECT_EQ(s.poll_interval, std::chrono::milliseconds(2000));
    EXPECT_EQ(Parse({}, "").settings.topics.instance, "purlaned");
}

TEST_F(SettingsTest, CommandLineWinsOverConfigFile)
{
    std::string conf = File("purlaned.conf", "# a comment\n"
                                             "mqtt-host = broker.lan\n"
                                             "mqtt-port = 1999\n"
                                             "base-topic = home/relays\n"
                                             "mqtt-ca = /etc/ca.pem\n"
                                             "poll-interval = 0.5\n");
    // The port is set in both places and the command line's 2000 wins. Values set only in the
    // file, such as the host and CA, still apply.
    ParseResult r = Parse({"--config", conf, "--mqtt-port", "2000", "--instance", "shed"});
    ASSERT_EQ(r.action, ParseResult::Action::Run) << r.output;
    EXPECT_EQ(r.settings.mqtt_host, "broker.lan");
    EXPECT_EQ(r.settings.mqtt_port, 2000);
    EXPECT_EQ(r.settings.mqtt_ca, "/etc/ca.pem");
    EXPECT_EQ(r.settings.topics.base, "home/relays");
    EXPECT_EQ(r.settings.topics.instance, "shed");
    // The poll interval is given in seconds and may be fractional: 0.5 in the file becomes 500 ms.
    EXPECT_EQ(r.settings.poll_interval, std::chrono::milliseconds(500));
}

TEST_F(SettingsTest, TlsMovesTheDefaultPort)
{
    // Giving a CA turns on TLS, whose default port is 8883; an explicit port still wins.
    EXPECT_EQ(Parse({"--mqtt-ca", "/etc/ca.pem"}).settings.mqtt_port, 8883);
    EXPECT_EQ(Parse({"--mqtt-ca", "/etc/ca.pem", "--mqtt-port", "1883"}).settings.mqtt_port, 1883);
}

TEST_F(SettingsTest, RefusedSettings)
{
    // Ports 0 and 65536 and non-numeric text are refused. Poll intervals of 0.05 s and 3601 s are
    // refused, as is NaN, so the interval is bounded on both sides.
    ExpectUsage({"--mqtt-port", "0"}, "--mqtt-port");
    ExpectUsage({"--mqtt-port", "65536"}, "--mqtt-port");
    ExpectUsage({"--mqtt-port", "http"}, "mqtt-port");
    ExpectUsage({"--poll-interval", "0.05"}, "--poll-interval");
    ExpectUsage({"--poll-interval", "3601"}, "--poll-interval");
    ExpectUsage({"--poll-interval", "nan"}, "--poll-interval");
    ExpectUsage({"--base-topic", "a/+/b"}, "--base-topic");
    ExpectUsage({"--discovery-prefix", "/ha"}, "--discovery-prefix");
    ExpectUsage({"--instance", "my host"}, "--instance");
    // A password file without a user name is refused, and a password on the command line is not an
    // option at all.
    ExpectUsage({"--mqtt-password-file", "/x"}, "--mqtt-username");
    ExpectUsage({"--mqtt-password", "secret"}, "unrecognised");
    ExpectUsage({"--config", (dir_ / "missing.conf").string()}, "cannot read config file");
    ExpectUsage({"--config", File("bad.conf", "mqtt-hots = x\n")}, "mqtt-hots");
    // A config file may not name another config file.
    ExpectUsage({"--config", File("nested.conf", "config = other.conf\n")}, "config");
}

TEST_F(SettingsTest, MaximumOnTimesAndButtonPulse)
{
    using namespace std::chrono_literals;
    // The command line's rules come first: among equal rules the first counts.
    ParseResult r = Parse({"--max-on", "heater/1=60", "--config",
                           File("max.conf", "max-on = heater/1=30\nmax-on = */*=3600\npulse-ms = 2500\n")});
    ASSERT_EQ(r.action, ParseResult::Action::Run) << r.output;
    // MaxOnFor yields one limit per relay for the named module, eight in all.
    EXPECT_EQ(MaxOnFor(r.settings.max_on, "heater"),
              (MaxOnTimes{60s, 3600s, 3600s, 3600s, 3600s, 3600s, 3600s, 3600s}));
    EXPECT_EQ(r.settings.button_pulse_ms, 2500u);
    EXPECT_EQ(Parse({}).settings.button_pulse_ms, 1000u);
    EXPECT_TRUE(Parse({}).settings.max_on.empty());
    // Relay 9 is past the eight a board can have, so the rule is refused.
    ExpectUsage({"--max-on", "heater/9=60"}, "--max-on must be MODULE/RELAY=SECONDS");
    // Pulse lengths of 0, a negative value and anything over 3,600,000 ms (one hour) are refused.
    ExpectUsage({"--pulse-ms", "0"}, "--pulse-ms");
    ExpectUsage({"--pulse-ms", "-1"}, "--pulse-ms");
    ExpectUsage({"--pulse-ms", "3600001"}, "--pulse-ms");
}

TEST_F(SettingsTest, HelpAndVersionExitZero)
{
    for (const char *flag : {"--help", "--version"}) {
        ParseResult r = Parse({flag});
        EXPECT_EQ(r.action, ParseResult::Action::Exit);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_FALSE(r.output.empty());
    }
    EXPECT_NE(Parse({"--help"}).output.find("--mqtt-password-file"), std::string::npos);
}

TEST_F(SettingsTest, PasswordFile)
{
    std::string password, error;
    // Only the first line is the password. The carriage return before the newline is dropped, and
    // spaces inside the line are kept.
    ASSERT_TRUE(ReadPasswordFile(File("pw", "s3cret pass\r\nsecond line\n"), password, error)) << error;
    EXPECT_EQ(password, "s3cret pass");
    // A file without a final newline still gives its whole content.
    ASSERT_TRUE(ReadPasswordFile(File("pw2", "no-newline"), password, error));
    EXPECT_EQ(password, "no-newline");

    // Refusals say why without the content.
    const std::pair<std::string, std::string> bad[] = {
        {File("empty", ""), "no password"},
        {File("blank-first", "\nhidden-secret\n"), "no password"},
        {File("huge", std::string(5000, 'k') + "hidden-secret"), "4 KiB"},
        {(dir_ / "missing").string(), "cannot read"},
    };
    // On each refusal the password argument keeps its old value, and the error never quotes the
    // file's content.
    for (const auto &[path, says] : bad) {
        password = "unchanged";
        EXPECT_FALSE(ReadPasswordFile(path, password, error)) << path;
        EXPECT_NE(error.find(says), std::string::npos) << error;
        EXPECT_EQ(error.find("hidden-secret"), std::string::npos);
        EXPECT_EQ(password, "unchanged");
    }
}

TEST_F(SettingsTest, FrontDoors)
{
    ParseResult r = Parse({});
    ASSERT_EQ(r.action, ParseResult::Action::Run);
    EXPECT_TRUE(r.settings.mqtt);
    EXPECT_TRUE(r.settings.http);
    EXPECT_EQ(r.settings.http_host, "127.0.0.1");
    EXPECT_EQ(r.settings.http_port, 8430);

    struct Listen {
        std::string text;
        std::string host;
        int port;
    };
    // Forms of host:port, with IPv6 hosts in brackets; port 0 is accepted.
    const Listen good[] = {
        {"127.0.0.1:9000", "127.0.0.1", 9000}, {"localhost:80", "localhost", 80},
        {"[::1]:8430", "::1", 8430},           {"127.8.9.10:0", "127.8.9.10", 0},
    };
    for (const Listen &l : good) {
        r = Parse({"--http-listen", l.text});
        ASSERT_EQ(r.action, ParseResult::Action::Run) << l.text << ": " << r.output;
        EXPECT_EQ(r.settings.http_host, l.host) << l.text;
        EXPECT_EQ(r.settings.http_port, l.port) << l.text;
    }
    // Refused: no host, no port, a port out of range or with trailing text, and an IPv6 address
    // without brackets, with an unclosed bracket or with a non-address in brackets.
    for (const char *bad : {"8430", ":8430", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:80x",
                            "::1:8430", "[::1:8430", "[nothost]:80"})
        ExpectUsage({"--http-listen", bad}, "--http-listen must be");

    // "off" turns off either front door, but turning off both is refused.
    r = Parse({"--http-listen", "off", "--mqtt-host", "broker"});
    ASSERT_EQ(r.action, ParseResult::Action::Run);
    EXPECT_FALSE(r.settings.http);
    r = Parse({"--mqtt-host", "off"});
    ASSERT_EQ(r.action, ParseResult::Action::Run);
    EXPECT_FALSE(r.settings.mqtt);
    ExpectUsage({"--mqtt-host", "off", "--http-listen", "off"}, "nothing to serve");

    // Beyond loopback only with a token, and the refusal is one line.
    for (const char *wide : {"0.0.0.0:8430", "[::]:8430", "192.168.1.5:8430", "relays.example:8430"}) {
        r = Parse({"--http-listen", wide});
        EXPECT_EQ(r.exit_code, 2) << wide;
        EXPECT_NE(r.output.find("needs --http-token-file"), std::string::npos) << r.output;
        // The first newline is the last character, so the refusal is a single line.
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
        r = Parse({"--http-listen", wide, "--http-token-file", "/etc/purlaned/http-token"});
        EXPECT_EQ(r.action, ParseResult::Action::Run) << wide << ": " << r.output;
    }
    // The same rule holds for the config file, where a token file makes a wide address acceptable.
    r = Parse({"--config", File("http.conf", "http-listen = 0.0.0.0:8431\nhttp-token-file = /t\n")});
    ASSERT_EQ(r.action, ParseResult::Action::Run) << r.output;
    EXPECT_EQ(r.settings.http_port, 8431);
    EXPECT_EQ(r.settings.http_token_file, "/t");
}

// The one loopback test both front doors use: the HTTP listen address and
// the broker a password goes to in the clear. A name that merely starts
// like a loopback address is a remote host.
TEST(Settings, LoopbackHostIsTheAddressNotItsSpelling)
{
    // Accepted are localhost, addresses in the IPv4 loopback block and the IPv6 loopback.
    for (const char *host : {"localhost", "127.0.0.1", "127.8.9.10", "::1"})
        EXPECT_TRUE(LoopbackHost(host)) << host;
    // Refused are names that only begin like loopback, the unspecified addresses, a LAN address,
    // the empty string and a malformed mapped address.
    for (const char *host : {"127.example.com", "127.0.0.1.example", "::", "0.0.0.0", "192.168.1.5", "localhost.example",
                             "", "::ffff:127.0.0.1x"})
        EXPECT_FALSE(LoopbackHost(host)) << host;
}

// The broker password's warning goes by the address the name is, not by how
// it starts: "127.example.com" is a remote host, and the password would
// cross the network in clear to it.
TEST(Settings, ClearPasswordWarningForEveryBrokerNotOnThisHost)
{
    struct Case {
        const char *host;
        bool password;
        const char *ca;
        bool warned;
    };
    // A warning is due only with a password, no CA and a broker that is not loopback, and the
    // warning must name the host.
    for (const Case &c : {Case{"127.example.com", true, "", true}, Case{"broker.lan", true, "", true},
                          Case{"192.168.1.5", true, "", true}, Case{"127.0.0.1", true, "", false},
                          Case{"127.8.9.10", true, "", false}, Case{"localhost", true, "", false},
                          Case{"::1", true, "", false}, Case{"127.example.com", false, "", false},
                          Case{"127.example.com", true, "/etc/ssl/ca.pem", false}}) {
        Settings s;
        s.mqtt_host = c.host;
        s.mqtt_ca = c.ca;
        std::string warning = ClearPasswordWarning(s, c.password);
        EXPECT_EQ(!warning.empty(), c.warned) << c.host << " password " << c.password << " ca " << c.ca;
        if (c.warned) {
            EXPECT_NE(warning.find(c.host), std::string::npos) << warning;
        }
    }
}
