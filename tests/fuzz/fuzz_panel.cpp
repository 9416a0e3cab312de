// Odrin's panel behaviour fed arbitrary library results. The input is a
// sequence of steps; each presses one of the nine buttons or delivers a
// device change, with the results the scripted library (tests/panel's
// fake_purlane) gives, including serial numbers of up to 62 bytes with or
// without zero bytes, and possibly a device change that arrives while the
// handler's message box is open. After every step the target checks the
// library calls and window calls against what a small model of m_connected
// predicts, that the buttons are enabled exactly as m_connected says, and
// that a message box is the handler's last window call.
#include <fuzzer/FuzzedDataProvider.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_purlane.h"
#include "fuzz_support.h"
#include "relay_panel.h"
#include "resource.h"

namespace {

using Calls = std::vector<std::string>;

// Every DefaultProcessing call returns this value. A check that OnDeviceChange gives it back shows
// the panel passes the window's result through unchanged.
const intptr_t kDefaultResult = 0x2B1D;
// Pattern emits EnableButton calls in this order, and CheckCalls compares lists element by
// element, so the panel must enable its buttons in this same order.
const int kButtons[] = {IDC_CONNECT,   IDC_DISCONNECT,  IDC_GET_VERSION,
                        IDC_RELAY1_ON, IDC_RELAY1_OFF,  IDC_RELAY1_READ,
                        IDC_RELAY2_ON, IDC_RELAY2_OFF,  IDC_RELAY2_READ};
const char kTitleConnected[] = "Odrin :: Purlane Connected";
const char kTitleIdle[] = "Odrin";

std::string Title(const std::string &text) { return "SetTitle(" + text + ")"; }
std::string Enable(int id, bool on) { return "EnableButton(" + std::to_string(id) + (on ? ",1)" : ",0)"); }
// Renders a message box call as one string so that got and want compare with ==. The style is
// written in decimal, so 0x40 appears as "64".
std::string Message(const std::string &text, const char *caption, unsigned style)
{
    return "ShowMessage(" + text + "|" + caption + "|" + std::to_string(style) + ")";
}
const std::string kDefault = "DefaultProcessing()";

// A window that keeps the calls of the outer handler and of a device change
// nested in its message box apart, and the current title and button states.
class Window final : public IPanelWindow {
public:
    // outer gets the calls made at depth 0 by the handler under test. nested gets those of the
    // device change run while its box is open.
    Calls outer, nested;
    // Kept across steps while the logs are cleared, so CheckPattern sees each button as its last
    // call left it.
    std::map<int, bool> enabled;
    std::string title = kTitleIdle;
    int depth = 0;
    bool afterMessage = false; // the outer handler has shown its box
    std::function<void()> whileMessageOpen;

    // Every window call passes through here, so any call the outer handler makes after its message
    // box aborts the run. Calls at depth 1 are exempt and land in nested.
    Calls &Log()
    {
        FUZZ_CHECK(depth > 0 || !afterMessage, "the handler went on after its message box: %s",
                   outer.empty() ? "" : outer.back().c_str());
        return depth == 0 ? outer : nested;
    }
    void SetTitle(const char *text) override
    {
        Log().push_back(Title(text));
        title = text;
    }
    void EnableButton(int id, bool on) override
    {
        Log().push_back(Enable(id, on));
        enabled[id] = on;
    }
    void ShowMessage(const char *text, const char *caption, uint32_t style) override
    {
        Log().push_back(Message(text, caption, style));
        // Only the outer handler's box can host a nested change. A box shown inside the nested
        // change is logged but starts nothing.
        if (depth == 0) {
            afterMessage = true;
            if (whileMessageOpen) {
                // Raising depth before the callback sends its window calls to nested and keeps
                // Log's after-message check from firing on them.
                depth++;
                whileMessageOpen();
                depth--;
            }
        }
    }
    intptr_t DefaultProcessing() override
    {
        Log().push_back(kDefault);
        return kDefaultResult;
    }
};

struct Results {
    // Holds one scripted result per library call a step may make. nestedVersion is the second
    // GetVersion result, taken by a device change nested in the handler's box.
    unsigned char connect, disconnect, version, serial, read, write, nestedVersion;
    std::string serialBytes;
};

// Expected calls of one handler, from the model's connected flag.
struct Expect {
    Calls library, window;
};

// Builds the expected EnableButton calls for one connection state: Connect is enabled only when
// not connected, and the other eight take the opposite state.
Calls Pattern(bool on)
{
    Calls c;
    for (int id : kButtons)
        c.push_back(Enable(id, id == IDC_CONNECT ? !on : on));
    return c;
}

void Append(Calls &to, const Calls &more) { to.insert(to.end(), more.begin(), more.end()); }

// The model never reads r.disconnect. Whatever Disconnect returns, the panel is expected to reset
// the title and buttons and clear its flag.
void Drop(Expect &e, bool &connected)
{
    e.library.push_back("Disconnect()");
    e.window.push_back(Title(kTitleIdle));
    Append(e.window, Pattern(false));
    connected = false;
}

// Asks for the version only while connected, and drops the connection only on a version of 0. In
// every case it ends with DefaultProcessing.
Expect DeviceChange(bool &connected, unsigned char version)
{
    Expect e;
    if (connected) {
        e.library.push_back("GetVersion()");
        if (version == 0)
            Drop(e, connected);
    }
    e.window.push_back(kDefault);
    return e;
}

// Updates connected as the panel should. It must run exactly once per step, before any nested
// change is modelled from the new state.
Expect Handler(int op, const Results &r, bool &connected)
{
    Expect e;
    const char *info = "Info";
    switch (op) {
    case 0:
        e.library = {"Connect()"};
        // Only a result of exactly 1 connects. A result of 0 or any other byte, such as 2, gives
        // the warning box and leaves connected unchanged.
        if (r.connect == 1) {
            e.window.push_back(Title(kTitleConnected));
            Append(e.window, Pattern(true));
            connected = true;
        } else {
            e.window.push_back(Message("Unfortunately, can't find Purlane module.\nPlease, check the connection via USB",
                                       "Warning", 0x30));
        }
        break;
    case 1:
        // Disconnect is expected even when the model is not connected.
        Drop(e, connected);
        break;
    case 2:
        e.library = {"GetVersion()"};
        // A zero version stops the handler before the serial number is asked for.
        if (r.version == 0) {
            e.window.push_back(Message("Module is desconnected", info, 0x40));
            break;
        }
        e.library.push_back("GetSerialNumber(cleared)");
        if (r.serial == 0) {
            e.window.push_back(Message("Module is desconnected or\n serial number is not available", info, 0x40));
        } else {
            // The serial is expected only up to its first zero byte. Bytes "AB\0C" show as "SN:
            // AB", and an empty string shows as "SN: ".
            const std::string sn = r.serialBytes.substr(0, r.serialBytes.find('\0'));
            e.window.push_back(Message("Module: Purlane\nVersion: " + std::to_string(r.version) + "\nSN: " + sn,
                                       info, 0x40));
        }
        break;
    case 3: case 4: case 6: case 7: {
        // Ops 3 and 4 address relay 1, ops 6 and 7 address relay 2, and ops 3 and 6 switch on. Op
        // 7, for example, expects WriteRele(2,0) and no window call, whatever WriteRele returns.
        const int relay = op < 5 ? 1 : 2, state = (op == 3 || op == 6) ? 1 : 0;
        e.library = {"WriteRele(" + std::to_string(relay) + "," + std::to_string(state) + ")"};
        break;
    }
    case 5: case 8:
        e.library = {"ReadRele(" + std::string(op == 5 ? "1" : "2") + ")"};
        // A read result that is none of the three relay values is expected to show no box.
        if (r.read == RELAY_ERROR)
            e.window.push_back(Message("Module is desconnected or\nsome error has occured", info, 0x40));
        else if (r.read == RELAY_ON)
            e.window.push_back(Message("Rele is ON", info, 0x40));
        else if (r.read == RELAY_OFF)
            e.window.push_back(Message("Rele is OFF", info, 0x40));
        break;
    default:
        e = DeviceChange(connected, r.version);
        break;
    }
    return e;
}

std::string Joined(const Calls &calls)
{
    std::string s;
    for (const std::string &c : calls)
        s += "  " + c + "\n";
    return s;
}

void CheckCalls(const char *what, const Calls &got, const Calls &want, int step)
{
    FUZZ_CHECK(got == want, "step %d, %s:\ngot\n%swant\n%s", step, what, Joined(got).c_str(),
               Joined(want).c_str());
}

// A button never passed to EnableButton fails too, so every button must have been set at least
// once since the start.
void CheckPattern(const Window &w, const CRelayPanel &panel, int step)
{
    for (int id : kButtons) {
        const auto it = w.enabled.find(id);
        const bool want = id == IDC_CONNECT ? !panel.IsConnected() : panel.IsConnected();
        FUZZ_CHECK(it != w.enabled.end() && it->second == want,
                   "step %d: button %d is %s while %s", step, id,
                   it == w.enabled.end() ? "untouched" : it->second ? "enabled" : "disabled",
                   panel.IsConnected() ? "connected" : "not connected");
    }
    FUZZ_CHECK(w.title == (panel.IsConnected() ? kTitleConnected : kTitleIdle),
               "step %d: title \"%s\" while %s", step, w.title.c_str(),
               panel.IsConnected() ? "connected" : "not connected");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Window window;
    CRelayPanel panel(window);
    bool connected = false; // the model's m_connected

    // The dialog's start: not connected, only Connect enabled.
    panel.EnableControls(false);
    FUZZ_CHECK(!panel.IsConnected(), "connected at start");
    CheckPattern(window, panel, 0);

    for (int step = 1; step <= 64 && in.remaining_bytes() > 0; step++) {
        const int op = in.ConsumeIntegralInRange<int>(0, 9);
        Results r;
        r.connect = in.ConsumeIntegral<uint8_t>();
        r.disconnect = in.ConsumeIntegral<uint8_t>();
        r.version = in.ConsumeIntegral<uint8_t>();
        r.serial = in.ConsumeIntegral<uint8_t>();
        r.read = in.ConsumeIntegral<uint8_t>();
        r.write = in.ConsumeIntegral<uint8_t>();
        r.nestedVersion = in.ConsumeIntegral<uint8_t>();
        const bool nestedChange = in.ConsumeBool();
        // The length is drawn first, from 0 to PRL_SERIAL_MAX. Fewer bytes come back if the input
        // runs short.
        r.serialBytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, PRL_SERIAL_MAX));

        fake::Reset();
        fake::Script &s = fake::script();
        s.connect = {r.connect};
        // There are two disconnect results because both the handler and a device change nested in
        // its box may disconnect.
        s.disconnect = {r.disconnect, r.disconnect};
        // The handler, or an outer device change, takes the first version; a nested change takes
        // the next one.
        s.version = {r.version, r.nestedVersion};
        s.serial = {r.serial};
        s.read = {r.read};
        s.write = {r.write};
        s.serialBytes = r.serialBytes;

        window.outer.clear();
        window.nested.clear();
        window.afterMessage = false;
        // The lambda refers to this iteration's step and nestedRan. It is therefore cleared before
        // each step and set again only when the input asks for it.
        window.whileMessageOpen = nullptr;
        bool nestedRan = false;
        if (nestedChange) {
            window.whileMessageOpen = [&] {
                nestedRan = true;
                FUZZ_CHECK(panel.OnDeviceChange(0x0007, 0) == kDefaultResult, "default result");
                // Checked from inside the box, the buttons and title must already match the state
                // the nested change left.
                CheckPattern(window, panel, step);
            };
        }

        // The model runs before the panel, so want first holds the handler alone. The nested part
        // is added once it is known whether a box opened.
        Expect want = Handler(op, r, connected);
        switch (op) {
        case 0: panel.OnConnect(); break;
        case 1: panel.OnDisconnect(); break;
        case 2: panel.OnGetVersion(); break;
        case 3: panel.OnRelay1On(); break;
        case 4: panel.OnRelay1Off(); break;
        case 5: panel.OnRelay1Read(); break;
        case 6: panel.OnRelay2On(); break;
        case 7: panel.OnRelay2Off(); break;
        case 8: panel.OnRelay2Read(); break;
        default:
            // The model's DeviceChange ignores the message arguments, so this call and the nested
            // one are expected to behave alike.
            FUZZ_CHECK(panel.OnDeviceChange(0x8004, 0x1234) == kDefaultResult, "default result");
            break;
        }

        Expect nested;
        if (nestedRan) {
            // The box was open: a device change ran inside it, after the
            // handler had done everything else. It takes the first version
            // result the handler left in the queue.
            const unsigned char version = op == 2 ? r.nestedVersion : r.version;
            nested = DeviceChange(connected, version);
            // The fake keeps every library call in one list, and the nested change runs after the
            // handler's last call, so its calls go at the end.
            Append(want.library, nested.library);
        }

        CheckCalls("library calls", fake::calls(), want.library, step);
        CheckCalls("window calls", window.outer, want.window, step);
        CheckCalls("window calls in the message box", window.nested, nested.window, step);
        FUZZ_CHECK(panel.IsConnected() == connected, "step %d: m_connected %d, want %d", step,
                   panel.IsConnected(), connected);
        CheckPattern(window, panel, step);
        // Failures that the scripted library records through googletest's ad hoc test result,
        // rather than through FUZZ_CHECK, become an abort here as well.
        FUZZ_CHECK(!::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(),
                   "step %d: the scripted library reported a failure", step);
    }
    return 0;
}
