// purlaned - the present Purlane relay modules on an MQTT broker and over HTTP.
// See purlaned(8).
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core.hpp"
#include "http.hpp"
#include "log.hpp"
#include "mqtt.hpp"
#include "settings.hpp"
#include "token.hpp"

using namespace purlaned;

namespace {

// Exit status when another service on the broker has this one's instance
// name (purlaned(8); the unit does not restart on it).
constexpr int kExitInstanceClash = 3;

std::string HostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace

int main(int argc, char **argv)
{
    ParseResult parsed = ParseArguments(std::vector<std::string>(argv, argv + argc), HostName());
    if (parsed.action == ParseResult::Action::Exit) {
        std::fputs(parsed.output.c_str(), parsed.exit_code == 0 ? stdout : stderr);
        return parsed.exit_code;
    }
    const Settings &settings = parsed.settings;
    std::string password;
    if (!settings.mqtt_password_file.empty()) {
        std::string error;
        if (!ReadPasswordFile(settings.mqtt_password_file, password, error)) {
            log::Error() << error;
            return 1;
        }
        if (std::string warning = ExposedSecretWarning(settings.mqtt_password_file, "password file"); !warning.empty())
            log::Warning() << warning;
    }

    std::string token;
    if (settings.http) {
        // Every HTTP client needs the token: the file holds it, or is made
        // with a new one that the modules' group may read.
        const std::string path = settings.http_token_file.empty()
                                     ? DefaultTokenPath(std::getenv("STATE_DIRECTORY"), std::getenv("XDG_RUNTIME_DIR"))
                                     : settings.http_token_file;
        if (path.empty()) {
            log::Error() << "no place for the HTTP token: give --http-token-file FILE (made when missing), or "
                            "--http-listen off";
            return 1;
        }
        TokenFile file;
        std::string error;
        if (!LoadOrMakeToken(path, kModulesGroup, file, error)) {
            log::Error() << "token: " << error;
            return 1;
        }
        if (!file.warning.empty())
            log::Warning() << file.warning;
        if (file.made)
            log::Info() << "HTTP token made in " << path << " (readable by "
                        << (file.group.empty() ? "its owner only" : "the group " + file.group) << ")";
        token = std::move(file.token);
    }
    // Signals are taken by sigwait below; every thread started from here
    // on inherits the mask. A broken connection must not kill the process.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const Topics &t = settings.topics;
    if (settings.mqtt)
        log::Info() << "starting: instance " << t.instance << ", base topic " << t.base << ", discovery prefix "
                    << t.discovery_prefix << ", poll every " << settings.poll_interval.count() << " ms";
    else
        log::Info() << "starting without MQTT, poll every " << settings.poll_interval.count() << " ms";

    Core core(CoreOptions{settings.poll_interval, true, settings.max_on});
    std::unique_ptr<HttpFrontDoor> http;
    std::unique_ptr<MqttFrontDoor> mqtt;
    std::string error;
    if (settings.http) {
        http = std::make_unique<HttpFrontDoor>(
            HttpOptions{settings.http_host, settings.http_port, std::move(token)}, core);
        core.AddListener(http.get());
        if (!http->Start(error)) {
            log::Error() << error;
            return 1;
        }
    }
    // Set by a front door that gave up for good; it then raises SIGUSR1.
    static std::atomic<int> give_up_status{0};
    if (settings.mqtt) {
        mqtt = std::make_unique<MqttFrontDoor>(settings, std::move(password), core);
        core.AddListener(mqtt.get());
        mqtt->OnGiveUp([] {
            give_up_status = kExitInstanceClash;
            kill(getpid(), SIGUSR1);
        });
        if (!mqtt->Start(error)) {
            log::Error() << error;
            return 1;
        }
    }
    core.Start();
    sd_notify(0, "READY=1\nSTATUS=Bridging the modules");

    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) == 0 && signal_number == SIGUSR1 && give_up_status == 0) {
        // SIGUSR1 from elsewhere: not ours to act on.
    }
    const int status = give_up_status;
    if (status != 0)
        log::Error() << "stopping: another service uses the instance name " << t.instance << " on this broker";
    else
        log::Info() << "stopping (" << (signal_number == SIGTERM ? "SIGTERM" : "SIGINT") << ")";
    sd_notify(0, "STOPPING=1");
    core.Stop(); // pulses end now, modules go offline
    if (http)
        http->Stop();
    if (mqtt)
        mqtt->Stop(); // then the bridge
    log::Info() << "stopped";
    return status;
}
