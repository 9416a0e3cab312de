/*
 * relay_panel_app.cpp - start-up: run the main dialog, then end.
 */
#include "relay_panel_app.h"

#include "relay_panel_dlg.h"

/* The help command (F1 in either dialog) is the only command handled at
 * application level; it goes to the framework's help handler. */
BEGIN_MESSAGE_MAP(CRelayPanelApp, CWinApp)
    ON_COMMAND(ID_HELP, OnHelp)
END_MESSAGE_MAP()

/* No application name: the framework names the application after the
 * program file. */
CRelayPanelApp::CRelayPanelApp() : CWinApp(nullptr) {}

CRelayPanelApp::~CRelayPanelApp() = default;

CRelayPanelApp theApp;

BOOL CRelayPanelApp::InitInstance()
{
    AfxEnableControlContainer();
    (void)Enable3dControlsStatic();

    {
        CRelayPanelDlg dlg;
        m_pMainWnd = &dlg;
        /* 1 (OK/Enter), 2 (Cancel/Escape/close) or -1 (no window): the
         * program ends in every case. */
        (void)dlg.DoModal();
        m_pMainWnd = nullptr;
    }

    /* The dialog has closed: end the program instead of starting the
     * application's message loop. */
    return FALSE;
}
