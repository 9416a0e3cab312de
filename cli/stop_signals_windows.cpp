// Stop signals on Windows. Ctrl-C, Ctrl-Break and closing the console end
// the wait. The handler runs on a thread of its own; for a closing console
// the system ends the process when the handler returns, so it waits (a
// little) for the relays to be off. The two events live as long as the
// process: the handler thread may use them until the end.
#include "stop_signals.h"

#include <atomic>
#include <cstdlib>

#include <windows.h>

#include "output.h"

namespace purlane::cli {

namespace {

std::atomic<int> g_stop_signal{0};
HANDLE g_stop_event = nullptr;
HANDLE g_done_event = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    g_stop_signal = type == CTRL_C_EVENT ? 1 : type == CTRL_BREAK_EVENT ? 2 : 3;
    SetEvent(g_stop_event);
    if (type == CTRL_CLOSE_EVENT)
        WaitForSingleObject(g_done_event, 4000);
    return TRUE;
}

} // namespace

struct StopSignals::Saved {}; // the handler is simply removed again

StopSignals::StopSignals()
{
    if (!g_stop_event)
        g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_done_event)
        g_done_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopSignals::~StopSignals()
{
    Finish();
}

bool StopSignals::Wait(std::chrono::milliseconds duration)
{
    return g_stop_signal == 0 &&
           WaitForSingleObject(g_stop_event, static_cast<DWORD>(duration.count())) == WAIT_TIMEOUT;
}

int StopSignals::Finish()
{
    if (!finished_) {
        finished_ = true;
        SetConsoleCtrlHandler(OnConsoleControl, FALSE);
        SetEvent(g_done_event);
    }
    return g_stop_signal;
}

std::string StopSignals::Name(int stop)
{
    return stop == 1 ? "Ctrl-C" : stop == 2 ? "Ctrl-Break" : "the console closing";
}

void EndBy(int)
{
    std::exit(kExitFailed);
}

} // namespace purlane::cli
