/*
 * framework.cpp - message tables, the application object, WinMain and help.
 */
#include "framework.h"

namespace {

CWinApp *g_app = nullptr;

const char kHelpFailed[] = "Failed to launch help.";

bool Matches(const AfxMessageEntry &e, UINT message, UINT code, UINT id)
{
    if (message < e.firstMessage || message > e.lastMessage)
        return false;
    return message != WM_COMMAND || (e.code == code && e.id == id);
}

} // namespace

/* ---------------------------------------------------------------- CCmdTarget */

const AfxMessageMap *CCmdTarget::GetThisMessageMap()
{
    static const AfxMessageEntry entries[] = {{0, 0, 0, 0, nullptr}};
    static const AfxMessageMap map = {nullptr, entries};
    return &map;
}

const AfxMessageMap *CCmdTarget::GetMessageMap() const
{
    return GetThisMessageMap();
}

const AfxMessageEntry *CCmdTarget::FindEntry(UINT message, UINT code, UINT id) const
{
    for (const AfxMessageMap *map = GetMessageMap(); map != nullptr;
         map = map->base != nullptr ? map->base() : nullptr) {
        for (const AfxMessageEntry *e = map->entries; e->handler != nullptr; ++e) {
            if (Matches(*e, message, code, id))
                return e;
        }
    }
    return nullptr;
}

bool CCmdTarget::OnCmdMsg(UINT id, UINT code)
{
    const AfxMessageEntry *e = FindEntry(WM_COMMAND, code, id);
    if (e == nullptr)
        return false;
    e->handler(this, WM_COMMAND, MAKEWPARAM(id, code), 0);
    return true;
}

/* ---------------------------------------------------------------- CWinApp */

CWinApp::CWinApp(const char *appName) : m_pszAppName(appName)
{
    g_app = this;
}

CWinApp::~CWinApp()
{
    if (g_app == this)
        g_app = nullptr;
}

/* The application's own table is empty: a program that wants the help
 * command maps ID_HELP to OnHelp in its table. */
BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

void CWinApp::InitFromModule(HINSTANCE instance)
{
    m_hInstance = instance;
    char path[MAX_PATH] = "";
    const DWORD n = ::GetModuleFileNameA(instance, path, sizeof path);
    std::string file(path, n < sizeof path ? n : 0);

    std::string::size_type slash = file.find_last_of("\\/");
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    std::string::size_type dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    m_defaultName = name;
    if (m_pszAppName == nullptr)
        m_pszAppName = m_defaultName.c_str();

    /* The help file sits beside the program and carries its name. */
    std::string::size_type fileDot = file.rfind('.');
    if (fileDot != std::string::npos && (slash == std::string::npos || fileDot > slash))
        file.erase(fileDot);
    m_helpFile = file + ".HLP";
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

int CWinApp::Run()
{
    MSG msg;
    while (::GetMessageA(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
    ExitInstance();
    return static_cast<int>(msg.wParam);
}

/* Nothing is kept between runs (no profile, no recent files): nothing to
 * write back. */
int CWinApp::ExitInstance()
{
    return 0;
}

BOOL CWinApp::Enable3dControlsStatic()
{
    /* Windows 4.0 and later draw three-dimensional controls themselves, and
     * those are the only systems this program runs on: nothing to register. */
    return TRUE;
}

HICON CWinApp::LoadIcon(UINT id) const
{
    return ::LoadIconA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(id));
}

void CWinApp::OnHelp()
{
    /* The help topic of a dialog is its template identifier above
     * HID_BASE_RESOURCE; the active window is the dialog that took F1. */
    HWND active = ::GetActiveWindow();
    if (active == nullptr && m_pMainWnd != nullptr)
        active = m_pMainWnd->m_hWnd;
    CDialog *dialog = CDialog::FromHandle(active);
    const ULONG_PTR topic = dialog != nullptr ? HID_BASE_RESOURCE + dialog->GetTemplateId() : 0;

    /* Windows Help is started only for a help file that is there: without
     * one it could show nothing but its own complaint about the file, so
     * help counts as failed to start, as it does when WinHelp refuses. */
    const bool present = ::GetFileAttributesA(m_helpFile.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!present || !::WinHelpA(active, m_helpFile.c_str(), HELP_CONTEXT, topic))
        ::MessageBoxA(active, kHelpFailed, m_pszAppName, MB_OK | MB_ICONEXCLAMATION);
}

CWinApp *AfxGetApp()
{
    return g_app;
}

HINSTANCE AfxGetInstanceHandle()
{
    if (g_app != nullptr && g_app->m_hInstance != nullptr)
        return g_app->m_hInstance;
    return ::GetModuleHandleA(nullptr);
}

std::string AfxLoadString(UINT id)
{
    char text[512];
    const int n = ::LoadStringA(AfxGetInstanceHandle(), id, text, sizeof text);
    return n > 0 ? std::string(text, static_cast<std::string::size_type>(n)) : std::string();
}

/* The program's entry point: the application object already exists (static
 * initialisation built it). A false InitInstance ends the program at once,
 * after the exit processing, without a message loop. */
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    CWinApp *app = AfxGetApp();
    if (app == nullptr)
        return -1;
    app->InitFromModule(instance);
    if (!app->InitInstance())
        return app->ExitInstance();
    return app->Run();
}
