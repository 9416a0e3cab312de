// Stop signals on POSIX. SIGINT, SIGTERM and SIGHUP end the wait. They are
// blocked from construction to Finish, so that none interrupts an exchange
// with the module, and let in only while waiting (pselect with the mask
// that lets them in). Signals the caller set to be ignored stay ignored.
#include "stop_signals.h"

#include <array>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include <sys/select.h>

#include "output.h"

namespace purlane::cli {

namespace {

volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void OnStopSignal(int signal)
{
    g_stop_signal = signal;
}

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

} // namespace

struct StopSignals::Saved {
    std::array<struct sigaction, kSignals.size()> actions{};
    sigset_t mask{};
    sigset_t wait_mask{}; // the caller's mask with the stop signals let in
};

StopSignals::StopSignals() : saved_(std::make_unique<Saved>())
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigset_t block;
    sigemptyset(&block);
    for (size_t i = 0; i < kSignals.size(); i++) {
        sigaction(kSignals[i], nullptr, &saved_->actions[i]);
        if (saved_->actions[i].sa_handler == SIG_IGN)
            continue;
        sigaction(kSignals[i], &action, nullptr);
        sigaddset(&block, kSignals[i]);
    }
    sigprocmask(SIG_BLOCK, &block, &saved_->mask);
    saved_->wait_mask = saved_->mask;
    for (int s : kSignals)
        sigdelset(&saved_->wait_mask, s);
}

StopSignals::~StopSignals()
{
    Finish();
}

bool StopSignals::Wait(std::chrono::milliseconds duration)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + duration;
    while (g_stop_signal == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
        if (left.count() <= 0)
            return true;
        struct timespec ts {};
        ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
        pselect(0, nullptr, nullptr, nullptr, &ts, &saved_->wait_mask);
    }
    return false;
}

int StopSignals::Finish()
{
    if (!finished_) {
        finished_ = true;
        sigprocmask(SIG_SETMASK, &saved_->mask, nullptr);
        for (size_t i = 0; i < kSignals.size(); i++)
            sigaction(kSignals[i], &saved_->actions[i], nullptr);
    }
    return g_stop_signal;
}

std::string StopSignals::Name(int stop)
{
    return stop == SIGINT ? "SIGINT" : stop == SIGTERM ? "SIGTERM" : "SIGHUP";
}

void EndBy(int stop)
{
    std::cout.flush();
    std::signal(stop, SIG_DFL);
    std::raise(stop);
    std::exit(kExitFailed);
}

} // namespace purlane::cli
