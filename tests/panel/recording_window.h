/*
 * recording_window.h - an IPanelWindow that writes down every call.
 *
 * Calls are kept as text, in order: "SetTitle(Odrin)", "EnableButton(1000,1)",
 * "ShowMessage(<text>|<caption>|0x40)", "DefaultProcessing()". A test can hook
 * ShowMessage to act while the box would be open, as the modal loop allows.
 */
#ifndef ODRIN_TESTS_RECORDING_WINDOW_H
#define ODRIN_TESTS_RECORDING_WINDOW_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "panel_window.h"

class RecordingWindow final : public IPanelWindow {
public:
    static constexpr intptr_t kDefaultResult = 0x5A17;

    std::vector<std::string> calls;
    /** Runs inside ShowMessage, after the call is recorded. */
    std::function<void()> whileMessageOpen;

    static std::string Title(const std::string &text) { return "SetTitle(" + text + ")"; }
    static std::string Enable(int id, bool on)
    {
        return "EnableButton(" + std::to_string(id) + "," + (on ? "1" : "0") + ")";
    }
    static std::string Message(const std::string &text, const std::string &caption, uint32_t style)
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(style));
        return "ShowMessage(" + text + "|" + caption + "|" + hex + ")";
    }
    static std::string Default() { return "DefaultProcessing()"; }

    void SetTitle(const char *text) override { calls.push_back(Title(text)); }
    void EnableButton(int id, bool enabled) override { calls.push_back(Enable(id, enabled)); }
    void ShowMessage(const char *text, const char *caption, uint32_t style) override
    {
        calls.push_back(Message(text, caption, style));
        if (whileMessageOpen)
            whileMessageOpen();
    }
    intptr_t DefaultProcessing() override
    {
        calls.push_back(Default());
        return kDefaultResult;
    }
};

#endif
