/*
 * relay_panel_dlg.h - Odrin's main dialog (template IDD_MAIN).
 *
 * The window side of the control panel: it binds the nine buttons, adds the
 * About entry to the system menu, sets the icon, paints the background white
 * and draws the icon while minimised. What the buttons and device changes do
 * is CRelayPanel's (relay_panel.h); this class forwards those events to it
 * unchanged and lends it the four window operations of IPanelWindow.
 */
#ifndef ODRIN_RELAY_PANEL_DLG_H
#define ODRIN_RELAY_PANEL_DLG_H

#include "framework/framework.h"
#include "panel_window.h"
#include "relay_panel.h"
#include "resource.h"

class CRelayPanelDlg : public CDialog, private IPanelWindow, public CRelayPanel {
public:
    enum { IDD = IDD_MAIN };

    explicit CRelayPanelDlg(CWnd *parent = nullptr);
    ~CRelayPanelDlg() override;

protected:
    void DoDataExchange(CDataExchange *pDX) override;
    BOOL OnInitDialog() override;

    void OnSysCommand(UINT command, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    HBRUSH OnCtlColor(HDC dc, HWND control, UINT kind);

    DECLARE_MESSAGE_MAP()

private:
    /* IPanelWindow, realised on this dialog's window. */
    void SetTitle(const char *text) override;
    void EnableButton(int id, bool enabled) override;
    void ShowMessage(const char *text, const char *caption, uint32_t style) override;
    intptr_t DefaultProcessing() override;

    /* The button bound to control @p id, or null. */
    CButton *ButtonFor(int id);

    /* Bound in this order by DoDataExchange. */
    CButton m_getVersion;
    CButton m_disconnect;
    CButton m_connect;
    CButton m_relay2Read;
    CButton m_relay2On;
    CButton m_relay2Off;
    CButton m_relay1Read;
    CButton m_relay1On;
    CButton m_relay1Off;
    /* The program's icon; shared, never destroyed. */
    HICON m_hIcon;
    /* The white background brush, created in OnInitDialog. */
    CBrush m_brush;
};

#endif
