/*
 * relay_panel.cpp - what Odrin's main dialog does when a button is pressed or
 * Windows reports a device change.
 *
 * Every handler makes its library calls first, then updates title, flag and
 * buttons, and shows its message box, if any, as its very last step: the box
 * runs a modal loop in which OnDeviceChange may drop the connection, and
 * nothing of the handler must run after that.
 */
#include "relay_panel.h"

#include <cstdio>
#include <cstring>

#include "purlane.h"
#include "resource.h"

namespace {

/* Message-box styles: the warning and the information icon, one OK button
 * (the values of MB_ICONWARNING and MB_ICONINFORMATION). */
const uint32_t kStyleWarning = 0x30;
const uint32_t kStyleInfo = 0x40;

const char kTitleConnected[] = "Odrin :: Purlane Connected";
const char kTitleIdle[] = "Odrin";

const char kCaptionWarning[] = "Warning";
const char kCaptionInfo[] = "Info";

const char kTextNotFound[] =
    "Unfortunately, can't find Purlane module.\nPlease, check the connection via USB";
const char kTextNoVersion[] = "Module is desconnected";
const char kTextNoSerial[] = "Module is desconnected or\n serial number is not available";
const char kTextReadError[] = "Module is desconnected or\nsome error has occured";
const char kTextReleOn[] = "Rele is ON";
const char kTextReleOff[] = "Rele is OFF";

/* The buttons that only make sense with a connection, in the order in which
 * EnableControls sets them (after IDC_CONNECT). */
const int kCommandButtons[] = {
    IDC_DISCONNECT,
    IDC_GET_VERSION,
    IDC_RELAY1_ON,
    IDC_RELAY1_OFF,
    IDC_RELAY1_READ,
    IDC_RELAY2_ON,
    IDC_RELAY2_OFF,
    IDC_RELAY2_READ,
};

/* Read relay @p relay and tell the user its state; any result other than the
 * three known ones shows nothing. */
void ReadAndShow(IPanelWindow &window, unsigned char relay)
{
    const char *text = nullptr;
    switch (PRL_ReadRele(relay)) {
    case RELAY_ERROR:
        text = kTextReadError;
        break;
    case RELAY_ON:
        text = kTextReleOn;
        break;
    case RELAY_OFF:
        text = kTextReleOff;
        break;
    default:
        break;
    }
    if (text != nullptr)
        window.ShowMessage(text, kCaptionInfo, kStyleInfo);
}

} // namespace

void CRelayPanel::EnableControls(bool on)
{
    m_window.EnableButton(IDC_CONNECT, !on);
    for (int id : kCommandButtons)
        m_window.EnableButton(id, on);
}

void CRelayPanel::DropConnection()
{
    /* The library's answer does not matter: afterwards it holds no usable
     * connection either way. */
    (void)PRL_Disconnect();
    m_window.SetTitle(kTitleIdle);
    m_connected = false;
    EnableControls(false);
}

void CRelayPanel::OnConnect()
{
    if (PRL_Connect() == 1) {
        m_window.SetTitle(kTitleConnected);
        m_connected = true;
        EnableControls(true);
        return;
    }
    /* Whatever a failed connect left open in the library is closed by the
     * next PRL_Connect; the program stays as it was. */
    m_window.ShowMessage(kTextNotFound, kCaptionWarning, kStyleWarning);
}

void CRelayPanel::OnDisconnect()
{
    DropConnection();
}

void CRelayPanel::OnGetVersion()
{
    const unsigned char version = PRL_GetVersion();
    if (version == 0) {
        m_window.ShowMessage(kTextNoVersion, kCaptionInfo, kStyleInfo);
        return;
    }

    /* Room for the longest serial number a reply can carry plus a zero that
     * the library never overwrites, so the text always ends inside. */
    unsigned char serial[PRL_SERIAL_MAX + 1];
    std::memset(serial, 0, sizeof serial);
    if (PRL_GetSerialNumber(serial) == 0) {
        m_window.ShowMessage(kTextNoSerial, kCaptionInfo, kStyleInfo);
        return;
    }

    /* 30 bytes of fixed text, at most 3 digits, at most PRL_SERIAL_MAX
     * serial bytes and the terminating zero: 96 bytes at most, so the text is
     * never cut. */
    char text[128];
    std::snprintf(text, sizeof text, "Module: Purlane\nVersion: %u\nSN: %s",
                  static_cast<unsigned>(version), reinterpret_cast<const char *>(serial));
    m_window.ShowMessage(text, kCaptionInfo, kStyleInfo);
}

void CRelayPanel::OnRelay1On()
{
    (void)PRL_WriteRele(1, 1);
}

void CRelayPanel::OnRelay1Off()
{
    (void)PRL_WriteRele(1, 0);
}

void CRelayPanel::OnRelay1Read()
{
    ReadAndShow(m_window, 1);
}

void CRelayPanel::OnRelay2On()
{
    (void)PRL_WriteRele(2, 1);
}

void CRelayPanel::OnRelay2Off()
{
    (void)PRL_WriteRele(2, 0);
}

void CRelayPanel::OnRelay2Read()
{
    ReadAndShow(m_window, 2);
}

intptr_t CRelayPanel::OnDeviceChange(uintptr_t eventType, uintptr_t data)
{
    /* Every notification is treated alike: while connected, ask the module
     * whether it still answers; silence ends the connection without a word. */
    (void)eventType;
    (void)data;
    if (m_connected && PRL_GetVersion() == 0)
        DropConnection();
    return m_window.DefaultProcessing();
}
