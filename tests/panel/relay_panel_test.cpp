/*
 * relay_panel_test.cpp - Odrin's control-panel behaviour against a scripted
 * library (fake_purlane) and a window that records what it is told.
 */
#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_purlane.h"
#include "recording_window.h"
#include "relay_panel.h"
#include "resource.h"

namespace {

using Calls = std::vector<std::string>;

// Titles the panel is expected to set: the first when a Connect succeeds, the second when a
// connection ends (see Dropped).
const char kTitleConnected[] = "Odrin :: Purlane Connected";
const char kTitleIdle[] = "Odrin";
// Message-box styles the panel is expected to pass; RecordingWindow::Message prints them in hex,
// so kInfo is recorded as "0x40".
const uint32_t kWarning = 0x30;
const uint32_t kInfo = 0x40;

/* The nine buttons in the order EnableControls sets them. */
const int kButtons[] = {IDC_CONNECT,     IDC_DISCONNECT, IDC_GET_VERSION,
                        IDC_RELAY1_ON,   IDC_RELAY1_OFF, IDC_RELAY1_READ,
                        IDC_RELAY2_ON,   IDC_RELAY2_OFF, IDC_RELAY2_READ};

/* Window calls of one EnableControls(on). */
Calls Pattern(bool on)
{
    // Builds the nine EnableButton records in kButtons order. IDC_CONNECT always gets the opposite
    // of @p on: Pattern(true) disables Connect and enables the other eight, and Pattern(false)
    // does the reverse.
    Calls calls;
    for (int id : kButtons)
        calls.push_back(RecordingWindow::Enable(id, id == IDC_CONNECT ? !on : on));
    return calls;
}

// Title, Info and Default each wrap one record in a Calls so that Seq can join them with whole
// patterns.
Calls Title(const char *text)
{
    return {RecordingWindow::Title(text)};
}

Calls Info(const std::string &text)
{
    // Every informational box the tests expect uses the caption "Info" and the kInfo style; only
    // the text varies.
    return {RecordingWindow::Message(text, "Info", kInfo)};
}

Calls Default()
{
    return {RecordingWindow::Default()};
}

// Concatenates the parts in the order given. For example, Seq({Title(kTitleIdle), Pattern(false)})
// yields ten records with the title first.
Calls Seq(std::initializer_list<Calls> parts)
{
    Calls all;
    for (const Calls &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

/* What the user sees when a connection ends: title, then the start pattern. */
Calls Dropped()
{
    return Seq({Title(kTitleIdle), Pattern(false)});
}

/* Results a row queues in the fake library, built by chaining. */
struct Script {
    // Each builder copies *this, appends one result to a single queue and returns the copy. A
    // chain such as Script().Version(0).Disconnect(1) is therefore a plain value that can sit in a
    // const table without touching the fake's global script. The queues are independent, so a
    // chain records only the order of results within each function, not the order across
    // functions.
    fake::Script s;
    Script Connect(unsigned char r) const { Script c = *this; c.s.connect.push_back(r); return c; }
    Script Disconnect(unsigned char r) const { Script c = *this; c.s.disconnect.push_back(r); return c; }
    Script Version(unsigned char r) const { Script c = *this; c.s.version.push_back(r); return c; }
    Script Read(unsigned char r) const { Script c = *this; c.s.read.push_back(r); return c; }
    Script Write(unsigned char r) const { Script c = *this; c.s.write.push_back(r); return c; }
    // serialBytes is replaced, not appended, so the last Serial in a chain decides the bytes the
    // fake copies on every GetSerialNumber call.
    Script Serial(unsigned char r, const std::string &bytes) const
    {
        Script c = *this;
        c.s.serial.push_back(r);
        c.s.serialBytes = bytes;
        return c;
    }
};

// The nine button handlers plus three device-change kinds, which Fire maps to panel calls.
enum class Event {
    Connect, Disconnect, GetVersion,
    Relay1On, Relay1Off, Relay1Read,
    Relay2On, Relay2Off, Relay2Read,
    /* WM_DEVICECHANGE with three different event types; all alike. */
    DeviceArrival, DeviceRemoved, DevNodesChanged,
};

/* Fires @p e; for a device change, checks that the window's default result
 * is what the handler returns. */
void Fire(CRelayPanel &panel, Event e)
{
    // Each button event calls its handler once. The device-change events pass the wParam/lParam
    // values shown and expect the handler to return exactly what the window's DefaultProcessing
    // returned.
    switch (e) {
    case Event::Connect: panel.OnConnect(); break;
    case Event::Disconnect: panel.OnDisconnect(); break;
    case Event::GetVersion: panel.OnGetVersion(); break;
    case Event::Relay1On: panel.OnRelay1On(); break;
    case Event::Relay1Off: panel.OnRelay1Off(); break;
    case Event::Relay1Read: panel.OnRelay1Read(); break;
    case Event::Relay2On: panel.OnRelay2On(); break;
    case Event::Relay2Off: panel.OnRelay2Off(); break;
    case Event::Relay2Read: panel.OnRelay2Read(); break;
    case Event::DeviceArrival:
        EXPECT_EQ(RecordingWindow::kDefaultResult, panel.OnDeviceChange(0x8000, 0x1234));
        break;
    case Event::DeviceRemoved:
        EXPECT_EQ(RecordingWindow::kDefaultResult, panel.OnDeviceChange(0x8004, 0));
        break;
    case Event::DevNodesChanged:
        EXPECT_EQ(RecordingWindow::kDefaultResult, panel.OnDeviceChange(0x0007, 0));
        break;
    }
}

/* A panel as the dialog leaves it after start-up, optionally connected by a
 * successful Connect; records of the way there are dropped. */
class PanelTest : public ::testing::Test {
protected:
    // window is declared before panel so that it is constructed first. panel is built with a
    // reference to it, so reordering these two members would hand panel a window that is not yet
    // constructed.
    RecordingWindow window;
    CRelayPanel panel{window};

    // The fake's script and call list are globals, so resetting them on both sides keeps queued
    // results and records from crossing between tests.
    void SetUp() override { fake::Reset(); }
    void TearDown() override { fake::Reset(); }

    // Brings the panel to its post-start-up state. When @p connected is set, it queues a single
    // Connect result of 1 and requires the panel to report connected. An ASSERT failure here
    // returns only from Start, not from the test.
    void Start(bool connected)
    {
        panel.EnableControls(false);
        if (connected) {
            fake::script().connect.push_back(1);
            panel.OnConnect();
            ASSERT_TRUE(panel.IsConnected());
        }
        // Clears both logs, and any unconsumed results, so that a test's expectations cover only
        // what it fires after Start.
        fake::Reset();
        window.calls.clear();
    }
};

/* ---- The state table and every handler's results ------------------------ */

struct Row {
    // One table case: the starting state, the event fired, the results queued, the exact library
    // and window records expected in order, and the connection state afterwards.
    const char *name;
    bool fromConnected;
    Event event;
    Script script;
    Calls library;  /* library calls, in order */
    Calls win;      /* window calls, in order */
    bool connectedAfter;
};

// Printing only the name keeps gtest failure messages readable instead of dumping the Row's bytes.
std::ostream &operator<<(std::ostream &os, const Row &row)
{
    return os << row.name;
}

// kSerial62 is 24 + 38 = 62 bytes. The fake reports a failure if serialBytes is longer than
// PRL_SERIAL_MAX, so this row also requires PRL_SERIAL_MAX to be at least 62.
const std::string kSerial31(31, 'S');
const std::string kSerial62 = std::string(24, 'x') + "0123456789abcdefghijklmnopqrstuvwxyzAB";

// Each row is a complete transition: any library call or window call not listed, or one in a
// different order, fails the row.
const Row kRows[] = {
    /* Connect: only a result of exactly 1 connects. */
    {"ConnectResult1Connects", false, Event::Connect, Script().Connect(1),
     {"Connect()"}, Seq({Title(kTitleConnected), Pattern(true)}), true},
    {"ConnectResult0Warns", false, Event::Connect, Script().Connect(0),
     {"Connect()"},
     {RecordingWindow::Message(
         "Unfortunately, can't find Purlane module.\nPlease, check the connection via USB",
         "Warning", kWarning)},
     false},
    {"ConnectResult2Warns", false, Event::Connect, Script().Connect(2),
     {"Connect()"},
     {RecordingWindow::Message(
         "Unfortunately, can't find Purlane module.\nPlease, check the connection via USB",
         "Warning", kWarning)},
     false},

    /* Not connected: a device change never reaches the library. */
    {"IdleDeviceChangeVersion0", false, Event::DeviceRemoved, Script().Version(0),
     {}, Default(), false},
    {"IdleDeviceChangeVersion7", false, Event::DeviceArrival, Script().Version(7),
     {}, Default(), false},

    /* Disconnect: the library's answer does not matter, no message. */
    {"DisconnectResult1", true, Event::Disconnect, Script().Disconnect(1),
     {"Disconnect()"}, Dropped(), false},
    {"DisconnectResult0", true, Event::Disconnect, Script().Disconnect(0),
     {"Disconnect()"}, Dropped(), false},

    /* Connected: a device change asks for the version; 0 drops silently. */
    {"DeviceRemovedVersion0Drops", true, Event::DeviceRemoved,
     Script().Version(0).Disconnect(1),
     {"GetVersion()", "Disconnect()"}, Seq({Dropped(), Default()}), false},
    {"DevNodesChangedVersion0Drops", true, Event::DevNodesChanged,
     Script().Version(0).Disconnect(0),
     {"GetVersion()", "Disconnect()"}, Seq({Dropped(), Default()}), false},
    {"DeviceArrivalVersion7Stays", true, Event::DeviceArrival, Script().Version(7),
     {"GetVersion()"}, Default(), true},
    {"DeviceRemovedVersion255Stays", true, Event::DeviceRemoved, Script().Version(255),
     {"GetVersion()"}, Default(), true},

    /* GetVersion. */
    {"GetVersion0NoSerialAsked", true, Event::GetVersion, Script().Version(0),
     {"GetVersion()"}, Info("Module is desconnected"), true},
    {"GetVersion7", true, Event::GetVersion, Script().Version(7).Serial(3, "A1b"),
     {"GetVersion()", "GetSerialNumber(cleared)"},
     Info("Module: Purlane\nVersion: 7\nSN: A1b"), true},
    {"GetVersion255IsUnsigned", true, Event::GetVersion, Script().Version(255).Serial(4, "SN42"),
     {"GetVersion()", "GetSerialNumber(cleared)"},
     Info("Module: Purlane\nVersion: 255\nSN: SN42"), true},
    {"GetVersionSerialFails", true, Event::GetVersion, Script().Version(7).Serial(0, ""),
     {"GetVersion()", "GetSerialNumber(cleared)"},
     Info("Module is desconnected or\n serial number is not available"), true},
    {"GetVersionSerialStopsAtZeroByte", true, Event::GetVersion,
     Script().Version(1).Serial(5, std::string("AB\0CD", 5)),
     {"GetVersion()", "GetSerialNumber(cleared)"},
     Info("Module: Purlane\nVersion: 1\nSN: AB"), true},
    /* The result is not a length: the text runs to the first zero byte. */
    {"GetVersionSerialResultNotALength", true, Event::GetVersion,
     Script().Version(9).Serial(1, "XYZ"),
     {"GetVersion()", "GetSerialNumber(cleared)"},
     Info("Module: Purlane\nVersion: 9\nSN: XYZ"), true},
    {"GetVersionSerial31Bytes", true, Event::GetVersion, Script().Version(2).Serial(31, kSerial31),
     {"GetVersion()", "GetSerialNumber(cleared)"},
     Info("Module: Purlane\nVersion: 2\nSN: " + kSerial31), true},
    /* The longest serial a reply carries shows whole (run under ASan). */
    {"GetVersionSerial62Bytes", true, Event::GetVersion, Script().Version(200).Serial(62, kSerial62),
     {"GetVersion()", "GetSerialNumber(cleared)"},
     Info("Module: Purlane\nVersion: 200\nSN: " + kSerial62), true},

    /* Read: three messages, nothing for any other result. */
    {"Read1Error", true, Event::Relay1Read, Script().Read(0),
     {"ReadRele(1)"}, Info("Module is desconnected or\nsome error has occured"), true},
    {"Read1On", true, Event::Relay1Read, Script().Read(1), {"ReadRele(1)"}, Info("Rele is ON"), true},
    {"Read1Off", true, Event::Relay1Read, Script().Read(2), {"ReadRele(1)"}, Info("Rele is OFF"), true},
    {"Read1Other", true, Event::Relay1Read, Script().Read(3), {"ReadRele(1)"}, {}, true},
    {"Read2Error", true, Event::Relay2Read, Script().Read(0),
     {"ReadRele(2)"}, Info("Module is desconnected or\nsome error has occured"), true},
    {"Read2On", true, Event::Relay2Read, Script().Read(1), {"ReadRele(2)"}, Info("Rele is ON"), true},
    {"Read2Off", true, Event::Relay2Read, Script().Read(2), {"ReadRele(2)"}, Info("Rele is OFF"), true},
    {"Read2Other", true, Event::Relay2Read, Script().Read(3), {"ReadRele(2)"}, {}, true},

    /* ON and OFF: one write each, nothing shown whatever the result. */
    {"Relay1OnOk", true, Event::Relay1On, Script().Write(1), {"WriteRele(1,1)"}, {}, true},
    {"Relay1OnFails", true, Event::Relay1On, Script().Write(0), {"WriteRele(1,1)"}, {}, true},
    {"Relay1OffOk", true, Event::Relay1Off, Script().Write(1), {"WriteRele(1,0)"}, {}, true},
    {"Relay1OffFails", true, Event::Relay1Off, Script().Write(0), {"WriteRele(1,0)"}, {}, true},
    {"Relay2OnOk", true, Event::Relay2On, Script().Write(1), {"WriteRele(2,1)"}, {}, true},
    {"Relay2OnFails", true, Event::Relay2On, Script().Write(0), {"WriteRele(2,1)"}, {}, true},
    {"Relay2OffOk", true, Event::Relay2Off, Script().Write(1), {"WriteRele(2,0)"}, {}, true},
    {"Relay2OffFails", true, Event::Relay2Off, Script().Write(0), {"WriteRele(2,0)"}, {}, true},
};

// Combines the start-up fixture with the Row parameter.
class PanelStateTable : public PanelTest, public ::testing::WithParamInterface<Row> {};

// Start must run before the script is installed, because its Reset would otherwise discard the
// row's queued results.
TEST_P(PanelStateTable, CallsLibraryAndWindowInOrder)
{
    const Row &row = GetParam();
    Start(row.fromConnected);
    // Replaces the whole global script, so only the row's results are available; an unqueued call
    // records a failure and returns 0.
    fake::script() = row.script.s;

    Fire(panel, row.event);

    EXPECT_EQ(row.library, fake::calls());
    EXPECT_EQ(row.win, window.calls);
    EXPECT_EQ(row.connectedAfter, panel.IsConnected());
}

// gtest test names come from Row::name, so each name must be unique and contain only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rows, PanelStateTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

/* ---- Enable rule and titles over a whole session ------------------------ */

TEST_F(PanelTest, EnableControlsSetsEachOfTheNineButtonsOnce)
{
    // Guards the table itself: a duplicated id in kButtons would let Pattern match while a button
    // goes unset.
    const std::set<int> nine(std::begin(kButtons), std::end(kButtons));
    ASSERT_EQ(9u, nine.size());
    // Checks both states, clearing the log each time so that only one EnableControls call is
    // compared; SCOPED_TRACE tags a failure with the state.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        window.calls.clear();
        panel.EnableControls(on);
        EXPECT_EQ(Pattern(on), window.calls);
    }
    // Enabling or disabling the buttons alone makes no library call and does not connect.
    EXPECT_TRUE(fake::calls().empty());
    EXPECT_FALSE(panel.IsConnected());
}

TEST_F(PanelTest, SessionStartConnectDisconnectReconnectDrop)
{
    // Unlike Start, this test keeps the start-up pattern in the log, so the expected window
    // sequence begins with Pattern(false).
    panel.EnableControls(false);  /* what the dialog does at start */
    EXPECT_EQ(Pattern(false), window.calls);

    // Results are consumed front first: Connect returns 0 and then 1, and GetVersion returns 5 and
    // then 0.
    fake::script().connect = {0, 1};
    fake::script().disconnect = {1};
    fake::script().version = {5, 0};
    panel.OnConnect();      /* fails: warning, nothing else changes */
    panel.OnConnect();      /* connects */
    panel.OnDisconnect();
    // While idle, the panel only falls through to DefaultProcessing, so the version queue still
    // holds 5 for the device change at 509.
    panel.OnDeviceChange(0x8000, 0);  /* not connected: no library call */
    // The connect and disconnect queues are empty by now; assigning them refills them for the
    // reconnection and the later drop.
    fake::script().connect = {1};
    fake::script().disconnect = {0};
    panel.OnConnect();
    panel.OnDeviceChange(0x0007, 0);  /* another device: version 5, stays */
    panel.OnDeviceChange(0x8004, 0);  /* module gone: version 0, drops */

    // Only one GetVersion precedes each device change while connected, and the idle device change
    // adds nothing to this list.
    EXPECT_EQ((Calls{"Connect()", "Connect()", "Disconnect()", "Connect()", "GetVersion()",
                     "GetVersion()", "Disconnect()"}),
              fake::calls());
    // Each device change ends with Default(). The drop at 510 shows Dropped() before its
    // Default(), because the drop happens inside that handler.
    EXPECT_EQ(Seq({Pattern(false),
                   {RecordingWindow::Message("Unfortunately, can't find Purlane module.\n"
                                             "Please, check the connection via USB",
                                             "Warning", kWarning)},
                   Title(kTitleConnected), Pattern(true),
                   Dropped(),
                   Default(),
                   Title(kTitleConnected), Pattern(true),
                   Default(),
                   Dropped(), Default()}),
              window.calls);
    EXPECT_FALSE(panel.IsConnected());
}

/* ---- The message box is each handler's last step ------------------------ */

/* While a box is open its modal loop may deliver a device change that finds
 * the module gone. Nothing the handler does afterwards may undo that drop. */
struct BoxCase {
    // One handler that opens a message box, together with the starting state and the results it
    // needs.
    const char *name;
    bool fromConnected;
    Event event;
    Script script;
};

std::ostream &operator<<(std::ostream &os, const BoxCase &c)
{
    return os << c.name;
}

// Covers every box a handler can show: the connect warning, both GetVersion failures, a shown
// version, and the read results.
const BoxCase kBoxCases[] = {
    {"ConnectFails", false, Event::Connect, Script().Connect(0)},
    {"GetVersion0", true, Event::GetVersion, Script().Version(0)},
    {"GetVersionNoSerial", true, Event::GetVersion, Script().Version(3).Serial(0, "")},
    {"GetVersionShown", true, Event::GetVersion, Script().Version(3).Serial(2, "ab")},
    {"Read1Error", true, Event::Relay1Read, Script().Read(0)},
    {"Read1On", true, Event::Relay1Read, Script().Read(1)},
    {"Read2Off", true, Event::Relay2Read, Script().Read(2)},
};

class PanelMessageLast : public PanelTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(PanelMessageLast, NothingFollowsTheBox)
{
    const BoxCase &c = GetParam();
    Start(c.fromConnected);
    fake::script() = c.script.s;

    // Snapshots taken right after the nested device change. Any library or window call the handler
    // makes after ShowMessage returns would make the final counts exceed them.
    size_t boxes = 0;
    size_t libraryCallsAfterBox = 0;
    size_t windowCallsAfterBox = 0;
    // Simulates the modal loop on the first box: it queues version 0 and disconnect 1, then
    // delivers a device change that finds the module gone. From the idle ConnectFails case, that
    // change makes no library call and only records Default().
    window.whileMessageOpen = [&] {
        // Stops at one nested change, so that a box opened while handling it cannot recurse.
        if (++boxes > 1)
            return;
        fake::script().version.push_back(0);
        fake::script().disconnect.push_back(1);
        panel.OnDeviceChange(0x8004, 0);
        libraryCallsAfterBox = fake::calls().size();
        windowCallsAfterBox = window.calls.size();
    };

    Fire(panel, c.event);

    // Exactly one box must open; ASSERT stops the test early if the hook never ran.
    ASSERT_EQ(1u, boxes);
    EXPECT_EQ(libraryCallsAfterBox, fake::calls().size());
    EXPECT_EQ(windowCallsAfterBox, window.calls.size());
    // Holds for both start states: an idle panel stays idle, and a connected one must stay dropped
    // after the handler resumes.
    EXPECT_FALSE(panel.IsConnected());
    if (c.fromConnected) {
        /* The nested drop's calls are the last ones. */
        const Calls tail = Seq({Dropped(), Default()});
        // Guards the iterator arithmetic below against a log shorter than the expected tail.
        ASSERT_GE(window.calls.size(), tail.size());
        // The cast gives a signed offset for the iterator subtraction; the final records must be
        // exactly the nested drop followed by its Default().
        EXPECT_EQ(tail, Calls(window.calls.end() - static_cast<long>(tail.size()),
                              window.calls.end()));
    }
}

// As with Rows, each BoxCase name becomes the gtest test name and must be unique.
INSTANTIATE_TEST_SUITE_P(Handlers, PanelMessageLast, ::testing::ValuesIn(kBoxCases),
                         [](const ::testing::TestParamInfo<BoxCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
