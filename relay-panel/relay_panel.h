/*
 * relay_panel.h - what Odrin's main dialog does, apart from any window.
 *
 * CRelayPanel holds the program's connected flag and the handlers of the
 * dialog's nine buttons and of WM_DEVICECHANGE. It calls the six PRL_
 * functions and reaches its window only through IPanelWindow, so it builds and
 * runs without a GUI. The Windows dialog CRelayPanelDlg derives from it and
 * forwards its events unchanged.
 *
 * Every handler runs on the window's thread and shows its message box, if
 * any, as its very last step: a device change handled inside that box's modal
 * loop then never meets a half-finished update.
 */
#ifndef ODRIN_RELAY_PANEL_H
#define ODRIN_RELAY_PANEL_H

#include <stdint.h>

#include "panel_window.h"

class CRelayPanel {
public:
    explicit CRelayPanel(IPanelWindow &window) : m_window(window), m_connected(false) {}

    void OnConnect();
    void OnDisconnect();
    void OnGetVersion();
    void OnRelay1On();
    void OnRelay1Off();
    void OnRelay1Read();
    void OnRelay2On();
    void OnRelay2Off();
    void OnRelay2Read();
    /** WM_DEVICECHANGE, any event type; neither argument is examined.
     *  Returns the window's default processing result. */
    intptr_t OnDeviceChange(uintptr_t eventType, uintptr_t data);

    /** Connect enabled exactly when @p on is false, the other eight buttons
     *  exactly when it is true. */
    void EnableControls(bool on);
    /** The common end of a connection: disconnect, title "Odrin", not
     *  connected, buttons back to the start pattern. No message. */
    void DropConnection();

    bool IsConnected() const { return m_connected; }

protected:
    IPanelWindow &m_window;
    /** True while the program considers itself connected. Set false (with
     *  EnableControls(false)) by the dialog's initialisation. */
    bool m_connected;
};

#endif
