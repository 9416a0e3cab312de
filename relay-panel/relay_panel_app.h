/*
 * relay_panel_app.h - Odrin's application object.
 *
 * One instance exists per process, built by static initialisation.
 * InitInstance runs the main dialog modally and returns false, so the program
 * ends when the dialog closes, without a message loop of its own.
 */
#ifndef ODRIN_RELAY_PANEL_APP_H
#define ODRIN_RELAY_PANEL_APP_H

#include "framework/framework.h"

class CRelayPanelApp : public CWinApp {
public:
    CRelayPanelApp();
    ~CRelayPanelApp() override;

    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CRelayPanelApp theApp;

#endif
