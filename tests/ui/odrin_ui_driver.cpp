/*
 * odrin_ui_driver.cpp - drive Odrin's real window and check what it does.
 *
 *   odrin_ui_driver <folder with Odrin.exe and the virtual Purlane.dll>
 *                   <state file of the virtual module, a Windows path>
 *   odrin_ui_driver --hid <folder with Odrin.exe and the real Purlane.dll>
 *                   <state file of the emulated module, a Windows path>
 *
 * Starts Odrin against the virtual module and works it from outside through
 * window messages, as a user would with mouse and keyboard: clicks (BM_CLICK),
 * keys posted to the focused control, system commands, device-change
 * notifications. Message boxes are found as #32770 windows owned by the
 * dialog, read (caption, the text static 0xFFFF) and dismissed with IDOK.
 * The module is plugged, unplugged and inspected through its state file.
 *
 * Two screenshots are asked for on the way: the driver writes the picture's
 * name into <folder>\shot-request.txt and waits until the script that runs it
 * has taken the picture and removed the file (up to 20 s; without a script
 * the request simply times out and the run goes on).
 *
 * With --hid, a short run instead: Odrin with the real library against the
 * emulated module (purlane-uhid-module, a HID device that follows the same
 * state file), which the caller has started with version=7 and
 * serial=E2E-SERIAL-42. Connect, GetVersion, relay 1 ON and Read, then an
 * unplug that the next device change notices. Odrin is not told where the
 * state file is, so a virtual library in its place would fail the checks.
 *
 * Prints one line per check; the exit code is the number of failed checks.
 */
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "resource.h"

namespace {

int g_failures = 0;
std::string g_folder;
std::string g_stateFile;
/* Whether Odrin runs with the real library against the emulated module. */
bool g_hid = false;

void Check(bool ok, const std::string &what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok)
        ++g_failures;
}

void CheckText(const std::string &actual, const std::string &expected, const std::string &what)
{
    Check(actual == expected, what + ": \"" + actual + "\"" +
                                  (actual == expected ? "" : " expected \"" + expected + "\""));
}

bool WaitFor(const std::function<bool()> &condition, DWORD timeoutMs = 10000)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (condition())
            return true;
        if (GetTickCount() - start > timeoutMs)
            return false;
        Sleep(20);
    }
}

std::string WindowText(HWND h)
{
    char text[512] = "";
    GetWindowTextA(h, text, sizeof text);
    return text;
}

std::string ClassOf(HWND h)
{
    char name[64] = "";
    GetClassNameA(h, name, sizeof name);
    return name;
}

/* ---------------------------------------------------------------- the module */

/* The state file as key=value pairs; keys we do not set keep the file's. */
std::map<std::string, std::string> ReadState()
{
    std::map<std::string, std::string> state;
    FILE *f = std::fopen(g_stateFile.c_str(), "r");
    if (f == nullptr)
        return state;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        char *eq = std::strchr(line, '=');
        if (eq == nullptr)
            continue;
        *eq = '\0';
        state[line] = eq + 1;
    }
    std::fclose(f);
    return state;
}

void WriteState(const std::map<std::string, std::string> &changes)
{
    std::map<std::string, std::string> state = ReadState();
    for (const auto &kv : changes)
        state[kv.first] = kv.second;
    /* Written beside and renamed over the file, so that a reader (the
     * emulator re-reads it every few milliseconds) never sees it half done. */
    const std::string fresh = g_stateFile + ".new";
    FILE *f = std::fopen(fresh.c_str(), "w");
    if (f == nullptr) {
        Check(false, "write the module's state file " + fresh);
        return;
    }
    for (const auto &kv : state)
        std::fprintf(f, "%s=%s\n", kv.first.c_str(), kv.second.c_str());
    const bool written = std::fclose(f) == 0;
    if (!written || !MoveFileExA(fresh.c_str(), g_stateFile.c_str(), MOVEFILE_REPLACE_EXISTING))
        Check(false, "replace the module's state file " + g_stateFile);
}

std::string Relay(int n)
{
    std::map<std::string, std::string> state = ReadState();
    auto it = state.find(n == 1 ? "relay1" : "relay2");
    return it == state.end() ? "0" : it->second;
}

/* ---------------------------------------------------------------- Odrin */

PROCESS_INFORMATION g_odrin = {};
HWND g_dlg = nullptr;

bool StartOdrin()
{
    std::string exe = g_folder + "\\Odrin.exe";
    std::string cmd = "\"" + exe + "\"";
    if (!g_hid)
        SetEnvironmentVariableA("PURLANE_VIRTUAL_MODULE", g_stateFile.c_str());
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    if (!CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        g_folder.c_str(), &si, &g_odrin)) {
        Check(false, "start " + exe + " (error " + std::to_string(GetLastError()) + ")");
        return false;
    }
    /* The dialog can be found before its controls exist: wait for one. */
    const bool found = WaitFor([] {
        g_dlg = FindWindowA("#32770", "Odrin");
        return g_dlg != nullptr && GetDlgItem(g_dlg, IDC_CONNECT) != nullptr &&
               IsWindowVisible(g_dlg);
    }, 20000);
    Check(found, "Odrin's dialog appears");
    return found;
}

bool OdrinEnded(DWORD timeoutMs)
{
    const bool ended = WaitForSingleObject(g_odrin.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!ended)
        TerminateProcess(g_odrin.hProcess, 1);
    CloseHandle(g_odrin.hProcess);
    CloseHandle(g_odrin.hThread);
    g_odrin = {};
    g_dlg = nullptr;
    return ended;
}

HWND Button(int id)
{
    return GetDlgItem(g_dlg, id);
}

const int kCommandButtons[] = {IDC_DISCONNECT, IDC_GET_VERSION, IDC_RELAY1_ON, IDC_RELAY1_OFF,
                               IDC_RELAY1_READ, IDC_RELAY2_ON, IDC_RELAY2_OFF, IDC_RELAY2_READ};

/* Title and enable pattern of the two states. */
void CheckState(bool connected, const std::string &when)
{
    CheckText(WindowText(g_dlg), connected ? "Odrin :: Purlane Connected" : "Odrin",
              when + ": title");
    bool pattern = (IsWindowEnabled(Button(IDC_CONNECT)) != 0) == !connected;
    for (int id : kCommandButtons)
        pattern = pattern && (IsWindowEnabled(Button(id)) != 0) == connected;
    Check(pattern, when + (connected ? ": Connect disabled, the other eight enabled"
                                     : ": only Connect enabled"));
}

struct OwnedSearch {
    HWND owner;
    HWND found;
};

BOOL CALLBACK FindOwnedProc(HWND h, LPARAM p)
{
    OwnedSearch *s = reinterpret_cast<OwnedSearch *>(p);
    if (GetWindow(h, GW_OWNER) == s->owner && IsWindowVisible(h) && ClassOf(h) == "#32770") {
        s->found = h;
        return FALSE;
    }
    return TRUE;
}

/* A visible #32770 window owned by @p owner, or null. */
HWND FindOwnedDialog(HWND owner)
{
    OwnedSearch search = {owner, nullptr};
    EnumWindows(FindOwnedProc, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitForOwnedDialog(HWND owner, DWORD timeoutMs = 10000)
{
    HWND box = nullptr;
    WaitFor([&] { return (box = FindOwnedDialog(owner)) != nullptr; }, timeoutMs);
    return box;
}

/* Whether no box opens within a short while. */
bool NoBoxAppears(HWND owner)
{
    Sleep(300);
    return FindOwnedDialog(owner) == nullptr;
}

void DismissBox(HWND box)
{
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    Check(WaitFor([&] { return !IsWindow(box); }), "the box closes with IDOK");
}

/* Read the box owned by @p owner: caption and text, that it has a single
 * visible OK button, then dismiss it. */
void CheckBox(HWND owner, const std::string &caption, const std::string &text,
              const std::string &what)
{
    HWND box = WaitForOwnedDialog(owner);
    Check(box != nullptr, what + ": a message box opens");
    if (box == nullptr)
        return;
    CheckText(WindowText(box), caption, what + ": caption");
    CheckText(WindowText(GetDlgItem(box, 0xFFFF)), text, what + ": text");
    bool onlyOk = GetDlgItem(box, IDOK) != nullptr && IsWindowVisible(GetDlgItem(box, IDOK));
    for (int id = IDCANCEL; id <= IDNO; ++id) {
        HWND other = GetDlgItem(box, id);
        onlyOk = onlyOk && (other == nullptr || !IsWindowVisible(other));
    }
    Check(onlyOk, what + ": one OK button");
    DismissBox(box);
}

/* Ask the script for a picture of the screen and wait until it has it. */
void Screenshot(const std::string &name)
{
    const std::string request = g_folder + "\\shot-request.txt";
    FILE *f = std::fopen(request.c_str(), "w");
    if (f == nullptr)
        return;
    std::fprintf(f, "%s\n", name.c_str());
    std::fclose(f);
    const bool taken = WaitFor([&] {
        return GetFileAttributesA(request.c_str()) == INVALID_FILE_ATTRIBUTES;
    }, 20000);
    std::printf("info screenshot %s %s\n", name.c_str(), taken ? "taken" : "not taken");
    DeleteFileA(request.c_str());
}

HWND FocusOf(HWND window)
{
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info))
        return nullptr;
    return info.hwndFocus;
}

/* A key pressed while @p window's thread has the focus where it has it. */
void PressKey(HWND window, WPARAM key)
{
    HWND target = FocusOf(window);
    if (target == nullptr)
        target = window;
    PostMessageA(target, WM_KEYDOWN, key, 1);
    PostMessageA(target, WM_KEYUP, key, 0xC0000001);
}

RECT WorkArea()
{
    RECT area;
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    return area;
}

bool CentredOver(HWND window, const RECT &over)
{
    RECT r;
    GetWindowRect(window, &r);
    const long dx = (r.left + r.right) - (over.left + over.right);
    const long dy = (r.top + r.bottom) - (over.top + over.bottom);
    /* Twice the centre's offset; rounding allows a pixel either way. */
    return dx >= -2 && dx <= 2 && dy >= -2 && dy <= 2;
}

/* The static child of @p dialog that shows @p text, or null. */
HWND StaticWithText(HWND dialog, const std::string &text)
{
    for (HWND h = GetWindow(dialog, GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT)) {
        if (WindowText(h) == text && ClassOf(h) == "Static")
            return h;
    }
    return nullptr;
}

COLORREF ScreenPixel(int x, int y)
{
    HDC screen = GetDC(nullptr);
    const COLORREF c = GetPixel(screen, x, y);
    ReleaseDC(nullptr, screen);
    return c;
}

/* ---------------------------------------------------------------- the run */

void StartState()
{
    CheckState(false, "start");
    Check(CentredOver(g_dlg, WorkArea()), "start: the window is centred in the work area");
    Check(FocusOf(g_dlg) == Button(IDC_CONNECT), "start: the focus is on Connect");
    Check(GetWindow(g_dlg, GW_OWNER) == nullptr, "start: the main dialog has no owner");

    /* The icon messages (WM_GETICON, WM_QUERYDRAGICON) and WM_CTLCOLOR*
     * carry process-local handles, which Wine does not pass between
     * processes; the white brush is checked on the screen instead. */

    /* White behind the dialog and behind its static texts. */
    RECT frame;
    GetWindowRect(StaticWithText(g_dlg, "RELE 1"), &frame);
    POINT client = {4, 4};
    ClientToScreen(g_dlg, &client);
    Check(WaitFor([&] { return ScreenPixel(client.x, client.y) == RGB(255, 255, 255); }, 3000),
          "start: the background is white");
    Check(WaitFor([&] { return ScreenPixel(frame.right - 2, frame.top + 1) == RGB(255, 255, 255); },
                  3000),
          "start: the background of \"RELE 1\" is white");

    SendMessageA(g_dlg, WM_DEVICECHANGE, 0x0007 /* DBT_DEVNODES_CHANGED */, 0);
    Check(NoBoxAppears(g_dlg), "device change while not connected: no box");
    CheckState(false, "device change while not connected");
}

void ConnectUnplugged()
{
    WriteState({{"plugged", "0"}});
    /* Enter on the focused Connect button presses it. */
    PressKey(g_dlg, VK_RETURN);
    CheckBox(g_dlg, "Warning",
             "Unfortunately, can't find Purlane module.\nPlease, check the connection via USB",
             "Connect, module unplugged");
    CheckState(false, "after the warning");
}

void Connect(const std::string &when)
{
    WriteState({{"plugged", "1"}});
    PostMessageA(Button(IDC_CONNECT), BM_CLICK, 0, 0);
    Check(WaitFor([] { return WindowText(g_dlg) == "Odrin :: Purlane Connected"; }),
          when + ": the title changes");
    Check(NoBoxAppears(g_dlg), when + ": no box");
    CheckState(true, when);
}

void VersionBoxes()
{
    struct Case {
        const char *version;
        const char *serial;
        const char *text;
    };
    const Case cases[] = {
        {"7", "VM-4711", "Module: Purlane\nVersion: 7\nSN: VM-4711"},
        {"255", "SN-31-characters-long-xxxxxxxxx", "Module: Purlane\nVersion: 255\nSN: SN-31-characters-long-xxxxxxxxx"},
        {"0", "VM-0001", "Module is desconnected"},
    };
    bool first = true;
    for (const Case &c : cases) {
        WriteState({{"version", c.version}, {"serial", c.serial}});
        PostMessageA(Button(IDC_GET_VERSION), BM_CLICK, 0, 0);
        const std::string what = std::string("GetVersion, version ") + c.version;
        if (first) {
            /* A picture of a message box over the connected dialog. */
            HWND box = WaitForOwnedDialog(g_dlg);
            if (box != nullptr)
                Screenshot("odrin-message");
            first = false;
        }
        CheckBox(g_dlg, "Info", c.text, what);
        CheckState(true, what);
    }
    WriteState({{"version", "1"}, {"serial", "VM-0001"}});
}

void SwitchRelays()
{
    struct Case {
        int button;
        int relay;
        const char *state;
    };
    const Case cases[] = {
        {IDC_RELAY1_ON, 1, "1"}, {IDC_RELAY2_ON, 2, "1"}, {IDC_RELAY1_OFF, 1, "0"},
        {IDC_RELAY2_OFF, 2, "0"}, {IDC_RELAY2_ON, 2, "1"},
    };
    WriteState({{"relay1", "0"}, {"relay2", "0"}});
    for (const Case &c : cases) {
        SendMessageA(Button(c.button), BM_CLICK, 0, 0);
        const std::string what = std::string(c.button == IDC_RELAY1_ON || c.button == IDC_RELAY2_ON
                                                  ? "ON" : "OFF") +
                                 " of relay " + std::to_string(c.relay);
        CheckText(Relay(c.relay), c.state, what + ": relay " + std::to_string(c.relay) +
                                               " in the module");
        Check(NoBoxAppears(g_dlg), what + ": no box");
    }
    CheckText(Relay(1), "0", "relay 1 untouched by relay 2's buttons");
}

void ReadRelays()
{
    /* Relay 1 is off and relay 2 on after SwitchRelays. */
    PostMessageA(Button(IDC_RELAY1_READ), BM_CLICK, 0, 0);
    CheckBox(g_dlg, "Info", "Rele is OFF", "Read of relay 1 (off)");
    PostMessageA(Button(IDC_RELAY2_READ), BM_CLICK, 0, 0);
    CheckBox(g_dlg, "Info", "Rele is ON", "Read of relay 2 (on)");

    WriteState({{"fault", "fail-read"}});
    PostMessageA(Button(IDC_RELAY1_READ), BM_CLICK, 0, 0);
    CheckBox(g_dlg, "Info", "Module is desconnected or\nsome error has occured",
             "Read of relay 1, the module fails");
    WriteState({{"fault", "none"}});
    CheckState(true, "after the failed read");
}

void AboutBox()
{
    for (WPARAM command : {WPARAM(0x10), WPARAM(0x1F)}) {
        char what[64];
        std::snprintf(what, sizeof what, "system command 0x%X", static_cast<unsigned>(command));
        PostMessageA(g_dlg, WM_SYSCOMMAND, command, 0);
        HWND about = WaitForOwnedDialog(g_dlg);
        Check(about != nullptr, std::string(what) + " opens a box owned by the dialog");
        if (about == nullptr)
            continue;
        CheckText(WindowText(about), "About Odrin", std::string(what) + ": caption");
        Check(StaticWithText(about, "Odrin Version 1.0") != nullptr,
              std::string(what) + ": \"Odrin Version 1.0\" shown");
        Check(!IsWindowEnabled(g_dlg), std::string(what) + ": the main dialog is disabled");
        RECT main;
        GetWindowRect(g_dlg, &main);
        Check(CentredOver(about, main), std::string(what) + ": centred over the main dialog");
        Check(FocusOf(about) == GetDlgItem(about, IDOK), std::string(what) + ": focus on OK");
        POINT client = {3, 3};
        ClientToScreen(about, &client);
        Check(WaitFor([&] { return ScreenPixel(client.x, client.y) == GetSysColor(COLOR_BTNFACE); },
                      3000),
              std::string(what) + ": the About box keeps the system colour");
        if (command == 0x1F) {
            /* F1 in the About box reaches the help handler too. */
            PressKey(about, VK_F1);
            CheckBox(about, "Odrin", "Failed to launch help.", "F1 in the About box");
        }
        PressKey(about, VK_RETURN);
        Check(WaitFor([&] { return !IsWindow(about); }), std::string(what) + ": Enter closes it");
        Check(WaitFor([] { return IsWindowEnabled(g_dlg) != 0; }),
              std::string(what) + ": the main dialog is enabled again");
    }

    /* Other system commands get the system's processing. */
    PostMessageA(g_dlg, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    Check(WaitFor([] { return IsIconic(g_dlg) != 0; }, 5000), "SC_MINIMIZE minimises the window");
    Check(FindOwnedDialog(g_dlg) == nullptr, "SC_MINIMIZE opens no box");
    PostMessageA(g_dlg, WM_SYSCOMMAND, SC_RESTORE, 0);
    Check(WaitFor([] { return IsIconic(g_dlg) == 0; }, 5000), "SC_RESTORE restores it");
}

void Help()
{
    PressKey(g_dlg, VK_F1);
    CheckBox(g_dlg, "Odrin", "Failed to launch help.", "F1 in the main dialog");
    CheckState(true, "after F1");
}

void DeviceChanges()
{
    SendMessageA(g_dlg, WM_DEVICECHANGE, 0x0007, 0);
    Check(NoBoxAppears(g_dlg), "device change, module present: no box");
    CheckState(true, "device change, module present");

    WriteState({{"plugged", "0"}});
    SendMessageA(g_dlg, WM_DEVICECHANGE, 0x8004 /* DBT_DEVICEREMOVECOMPLETE */, 0);
    Check(NoBoxAppears(g_dlg), "module unplugged, device change: no box");
    CheckState(false, "module unplugged, device change");

    WriteState({{"plugged", "1"}});
    SendMessageA(g_dlg, WM_DEVICECHANGE, 0x8000 /* DBT_DEVICEARRIVAL */, 0);
    Check(NoBoxAppears(g_dlg), "module plugged back in: no box");
    CheckState(false, "module plugged back in, until Connect");
}

void Disconnect()
{
    PostMessageA(Button(IDC_DISCONNECT), BM_CLICK, 0, 0);
    Check(WaitFor([] { return WindowText(g_dlg) == "Odrin"; }), "Disconnect: the title returns");
    Check(NoBoxAppears(g_dlg), "Disconnect: no box");
    CheckState(false, "Disconnect");
}

/* The real library through Wine's HID stack; the emulator writes relay
 * changes to the state file before it answers. */
void HidRun()
{
    if (!StartOdrin())
        return;
    CheckState(false, "emulated module: start");
    Connect("Connect to the emulated module");

    PostMessageA(Button(IDC_GET_VERSION), BM_CLICK, 0, 0);
    CheckBox(g_dlg, "Info", "Module: Purlane\nVersion: 7\nSN: E2E-SERIAL-42",
             "GetVersion of the emulated module");
    CheckState(true, "after GetVersion");

    WriteState({{"relay1", "0"}});
    SendMessageA(Button(IDC_RELAY1_ON), BM_CLICK, 0, 0);
    Check(WaitFor([] { return Relay(1) == "1"; }, 3000),
          "ON of relay 1: relay1=1 in the emulated module");
    Check(NoBoxAppears(g_dlg), "ON of relay 1: no box");
    CheckText(Relay(2), "0", "relay 2 untouched by relay 1's ON");

    PostMessageA(Button(IDC_RELAY1_READ), BM_CLICK, 0, 0);
    CheckBox(g_dlg, "Info", "Rele is ON", "Read of relay 1 (on)");
    CheckState(true, "after the read");

    /* The emulator destroys the device; give it and Wine's bus a moment. */
    WriteState({{"plugged", "0"}});
    Sleep(1000);
    SendMessageA(g_dlg, WM_DEVICECHANGE, 0x8004 /* DBT_DEVICEREMOVECOMPLETE */, 0);
    Check(NoBoxAppears(g_dlg), "emulated module unplugged, device change: no box");
    CheckState(false, "emulated module unplugged, device change");

    PressKey(g_dlg, VK_ESCAPE);
    Check(OdrinEnded(10000), "Escape ends the program");
}

} // namespace

int main(int argc, char **argv)
{
    g_hid = argc == 4 && std::strcmp(argv[1], "--hid") == 0;
    if (argc != 3 && !g_hid) {
        std::fprintf(stderr, "usage: odrin_ui_driver [--hid] <folder> <state file>\n");
        return 100;
    }
    g_folder = argv[argc - 2];
    g_stateFile = argv[argc - 1];
    if (g_hid) {
        /* The emulator's state as the caller wrote it. */
        HidRun();
        std::printf("%d check(s) failed\n", g_failures);
        return g_failures;
    }
    WriteState({{"plugged", "0"}, {"relay1", "0"}, {"relay2", "0"}, {"version", "1"},
                {"serial", "VM-0001"}, {"fault", "none"}});

    /* Run 1: the whole tour, ended with Escape. */
    if (StartOdrin()) {
        StartState();
        ConnectUnplugged();
        Connect("Connect, module plugged");
        Screenshot("odrin-connected");
        VersionBoxes();
        SwitchRelays();
        ReadRelays();
        Help();
        AboutBox();
        CheckState(true, "after the About box");
        DeviceChanges();
        Connect("Connect again after the unplug");
        Disconnect();
        Connect("Connect once more");
        PressKey(g_dlg, VK_ESCAPE);
        Check(OdrinEnded(10000), "Escape ends the program while connected");
    }

    /* Run 2: Connect disables the focused Connect button; Enter, with no
     * push button holding the focus, then ends the program (IDOK). */
    if (StartOdrin()) {
        Connect("Connect, then Enter");
        PressKey(g_dlg, VK_RETURN);
        Check(OdrinEnded(10000), "Enter after Connect ends the program");
    }

    /* Run 3: Close from the system menu (SC_CLOSE) ends the program too. */
    if (StartOdrin()) {
        PostMessageA(g_dlg, WM_SYSCOMMAND, SC_CLOSE, 0);
        Check(OdrinEnded(10000), "SC_CLOSE ends the program");
    }

    /* Run 4: the close box / Alt+F4 (WM_CLOSE). */
    if (StartOdrin()) {
        PostMessageA(g_dlg, WM_CLOSE, 0, 0);
        Check(OdrinEnded(10000), "WM_CLOSE ends the program");
    }

    std::printf("%d check(s) failed\n", g_failures);
    return g_failures;
}
