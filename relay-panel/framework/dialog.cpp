/*
 * dialog.cpp - windows, modal dialogs and the binding of template controls.
 *
 * A dialog window is created by the system's dialog manager from the
 * template, and at once subclassed: its window procedure becomes
 * CDialog::WindowProc, which looks every message up in the object's message
 * tables. The dialog manager's own procedure stays behind it as the default
 * processing (Default()), so keyboard navigation, Escape, Enter and WM_CLOSE
 * keep working as in any dialog.
 */
#include "framework.h"

#include <algorithm>
#include <cstdio>

namespace {

/* The dialog object whose window is being created; the first message that
 * reaches the dialog procedure attaches the window to it. One thread runs
 * the program, so one slot is enough. */
CDialog *g_creating = nullptr;

const char kObjectProperty[] = "Odrin.Framework.Dialog";

} // namespace

/* ---------------------------------------------------------------- CWnd */

CWnd::~CWnd()
{
    if (m_pBoundTo != nullptr)
        m_pBoundTo->Unbind(this);
}

int CWnd::MessageBox(const char *text, const char *caption, UINT type)
{
    if (caption == nullptr && AfxGetApp() != nullptr)
        caption = AfxGetApp()->m_pszAppName;
    return ::MessageBoxA(m_hWnd, text, caption, type);
}

void CWnd::CenterWindow()
{
    RECT window;
    ::GetWindowRect(m_hWnd, &window);
    const LONG width = window.right - window.left;
    const LONG height = window.bottom - window.top;

    MONITORINFO monitor;
    monitor.cbSize = sizeof monitor;
    RECT area;
    if (::GetMonitorInfoA(::MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTOPRIMARY), &monitor))
        area = monitor.rcWork;
    else
        ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);

    /* Over the owner when there is a visible, restored one, else in the
     * middle of the work area. */
    RECT centre = area;
    HWND owner = ::GetWindow(m_hWnd, GW_OWNER);
    if (owner != nullptr && ::IsWindowVisible(owner) && !::IsIconic(owner))
        ::GetWindowRect(owner, &centre);

    LONG x = (centre.left + centre.right) / 2 - width / 2;
    LONG y = (centre.top + centre.bottom) / 2 - height / 2;
    /* Keep the window inside the work area. */
    if (x + width > area.right)
        x = area.right - width;
    if (x < area.left)
        x = area.left;
    if (y + height > area.bottom)
        y = area.bottom - height;
    if (y < area.top)
        y = area.top;
    ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

/* ---------------------------------------------------------------- binding */

void DDX_Control(CDataExchange *pDX, int id, CWnd &control)
{
    if (control.m_hWnd != nullptr)
        return;
    CDialog *dialog = pDX->m_pDlgWnd;
    HWND item = ::GetDlgItem(dialog->m_hWnd, id);
    if (item == nullptr) {
        char text[96];
        std::snprintf(text, sizeof text, "Odrin: dialog template %u has no control %d to bind\n",
                      dialog->m_templateId, id);
        ::OutputDebugStringA(text);
        pDX->m_bFailed = true;
        return;
    }
    dialog->m_bound.push_back(&control);
    control.Attach(item);
    control.m_pBoundTo = dialog;
}

void CDialog::Unbind(CWnd *control)
{
    m_bound.erase(std::remove(m_bound.begin(), m_bound.end(), control), m_bound.end());
}

/* ---------------------------------------------------------------- CDialog */

CDialog::CDialog(UINT templateId, CWnd *parent) : m_templateId(templateId), m_pParent(parent) {}

CDialog::~CDialog()
{
    /* A modal run always destroys its window; this covers a dialog object
     * that goes while its window still exists. The derived parts of the
     * object, bound controls among them, are gone by now: the window is let
     * go first, so that nothing of its destruction reaches this object. */
    HWND hWnd = m_hWnd;
    if (hWnd != nullptr) {
        ReleaseWindow();
        ::DestroyWindow(hWnd);
    }
}

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, OnOK)
    ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

CDialog *CDialog::FromHandle(HWND hWnd)
{
    if (hWnd == nullptr)
        return nullptr;
    return static_cast<CDialog *>(::GetPropA(hWnd, kObjectProperty));
}

BOOL CDialog::Create(HWND owner)
{
    HINSTANCE instance = AfxGetInstanceHandle();
    HRSRC found = ::FindResourceA(instance, MAKEINTRESOURCEA(m_templateId),
                                  MAKEINTRESOURCEA(5) /* RT_DIALOG */);
    HGLOBAL loaded = found != nullptr ? ::LoadResource(instance, found) : nullptr;
    const void *dialogTemplate = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (dialogTemplate == nullptr)
        return FALSE;

    m_bindingFailed = false;
    g_creating = this;
    HWND hWnd = ::CreateDialogIndirectParamA(
        instance, static_cast<LPCDLGTEMPLATEA>(dialogTemplate), owner, StartProc, 0);
    g_creating = nullptr;
    if (hWnd == nullptr)
        return FALSE;
    if (m_bindingFailed) {
        ::DestroyWindow(hWnd);
        return FALSE;
    }
    return TRUE;
}

INT_PTR CDialog::DoModal()
{
    /* The owner: the parent given, else the application's main window
     * (unless that is this very dialog). */
    HWND owner = m_pParent != nullptr ? m_pParent->m_hWnd : nullptr;
    CWinApp *app = AfxGetApp();
    if (owner == nullptr && app != nullptr && app->m_pMainWnd != nullptr && app->m_pMainWnd != this)
        owner = app->m_pMainWnd->m_hWnd;

    m_result = -1;
    m_running = true;
    if (!Create(owner)) {
        m_running = false;
        return -1;
    }
    HWND hWnd = m_hWnd;

    const bool disableOwner = owner != nullptr && ::IsWindowEnabled(owner);
    if (disableOwner)
        ::EnableWindow(owner, FALSE);

    if (m_running) {
        /* A template without WS_VISIBLE is shown here; one with it was shown
         * by the dialog manager after WM_INITDIALOG. */
        if (!::IsWindowVisible(hWnd))
            ::ShowWindow(hWnd, SW_SHOWNORMAL);
        /* Give the first focus once more through the dialog manager, as any
         * focus change inside a dialog goes: a push button that holds the
         * focus then becomes the default button, so Enter presses it. */
        HWND focus = ::GetFocus();
        if (focus != nullptr && ::IsChild(hWnd, focus))
            ::SendMessageA(hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(focus), TRUE);
        RunModalLoop();
    }

    /* Give the owner back its input before this window goes, so that it is
     * the one that becomes active again. */
    if (::IsWindow(hWnd))
        ::SetWindowPos(hWnd, nullptr, 0, 0, 0, 0,
                       SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
    if (disableOwner)
        ::EnableWindow(owner, TRUE);
    if (owner != nullptr)
        ::SetActiveWindow(owner);
    if (::IsWindow(hWnd))
        ::DestroyWindow(hWnd);
    return m_result;
}

void CDialog::RunModalLoop()
{
    MSG msg;
    while (m_running) {
        const BOOL got = ::GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0) {
            /* WM_QUIT belongs to an outer loop: hand it back. */
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (got < 0)
            break;
        /* F1 anywhere in this dialog asks for help. */
        if (msg.message == WM_KEYDOWN && msg.wParam == VK_F1 &&
            (msg.hwnd == m_hWnd || ::IsChild(m_hWnd, msg.hwnd))) {
            ::SendMessageA(m_hWnd, WM_COMMAND, ID_HELP, 0);
            continue;
        }
        if (!::IsDialogMessageA(m_hWnd, &msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
        }
    }
}

void CDialog::EndDialog(int result)
{
    m_result = result;
    m_running = false;
    /* Wake the modal loop so that it sees the end at once. */
    if (m_hWnd != nullptr)
        ::PostMessageA(m_hWnd, WM_NULL, 0, 0);
}

BOOL CDialog::UpdateData(BOOL saveAndValidate)
{
    CDataExchange exchange = {this, saveAndValidate, false};
    DoDataExchange(&exchange);
    if (exchange.m_bFailed)
        m_bindingFailed = true;
    return exchange.m_bFailed ? FALSE : TRUE;
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange *) {}

void CDialog::OnOK()
{
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

LRESULT CDialog::Default()
{
    return ::CallWindowProcA(m_defaultProc, m_hWnd, m_current.message, m_current.wParam,
                             m_current.lParam);
}

void CDialog::ReleaseWindow()
{
    for (CWnd *control : m_bound) {
        control->Detach();
        control->m_pBoundTo = nullptr;
    }
    m_bound.clear();
    ::RemovePropA(m_hWnd, kObjectProperty);
    ::SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_defaultProc));
    m_hWnd = nullptr;
}

void CDialog::AttachWindow(HWND hWnd)
{
    m_hWnd = hWnd;
    ::SetPropA(hWnd, kObjectProperty, this);
    m_defaultProc = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CDialog::WindowProc)));
}

/* The dialog procedure that the dialog manager calls. It only attaches the
 * new window to its object; afterwards the object's window procedure comes
 * first, and what reaches this procedure is default processing. */
INT_PTR CALLBACK CDialog::StartProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (g_creating != nullptr && FromHandle(hWnd) == nullptr) {
        CDialog *dialog = g_creating;
        g_creating = nullptr;
        dialog->AttachWindow(hWnd);
        if (message == WM_INITDIALOG)
            return dialog->Dispatch(message, wParam, lParam);
    }
    return FALSE;
}

LRESULT CALLBACK CDialog::WindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CDialog *dialog = FromHandle(hWnd);
    if (dialog == nullptr)
        return ::DefWindowProcA(hWnd, message, wParam, lParam);
    return dialog->Dispatch(message, wParam, lParam);
}

LRESULT CDialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam)
{
    const CurrentMessage outer = m_current;
    m_current = {message, wParam, lParam};
    LRESULT result = 0;

    if (message == WM_INITDIALOG) {
        result = OnInitDialog();
        CenterWindow();
    } else if (message == WM_NCDESTROY) {
        /* The controls are gone with the window: let go of them. */
        result = Default();
        ReleaseWindow();
        m_running = false;
    } else if (message == WM_COMMAND) {
        const UINT id = LOWORD(wParam);
        const UINT code = HIWORD(wParam);
        const AfxMessageEntry *entry = FindEntry(message, code, id);
        if (entry != nullptr)
            result = entry->handler(this, message, wParam, lParam);
        else if (AfxGetApp() != nullptr && AfxGetApp()->OnCmdMsg(id, code))
            result = 0;
        else
            result = Default();
    } else {
        const AfxMessageEntry *entry = FindEntry(message, 0, 0);
        result = entry != nullptr ? entry->handler(this, message, wParam, lParam) : Default();
    }

    m_current = outer;
    return result;
}
