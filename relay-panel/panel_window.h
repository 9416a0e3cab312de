/*
 * panel_window.h - the four window operations the control panel uses.
 *
 * The panel's behaviour (relay_panel.h) touches its window only through this
 * interface. The Windows dialog supplies it from its own window; tests supply
 * a recorder.
 */
#ifndef ODRIN_PANEL_WINDOW_H
#define ODRIN_PANEL_WINDOW_H

#include <stdint.h>

class IPanelWindow {
public:
    /** Set the window's caption to @p text at once. */
    virtual void SetTitle(const char *text) = 0;
    /** Enable or disable the button bound to control identifier @p id. */
    virtual void EnableButton(int id, bool enabled) = 0;
    /** Show a modal message box owned by the window; returns when the user
     *  dismisses it. @p style is a message-box style (0x30 warning, 0x40
     *  information, one OK button). The box's answer is not used. */
    virtual void ShowMessage(const char *text, const char *caption, uint32_t style) = 0;
    /** The window's default processing of the message being handled, with
     *  that message's own parameters; returns its result. */
    virtual intptr_t DefaultProcessing() = 0;

protected:
    ~IPanelWindow() = default;
};

#endif
