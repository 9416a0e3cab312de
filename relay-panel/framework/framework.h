/*
 * framework.h - the small application framework under Odrin.
 *
 * Odrin is written in the style of a classic Windows dialog application: an
 * application object with InitInstance, dialogs built from resource templates
 * and run with DoModal, message tables that map window messages and button
 * clicks to member handlers, buttons bound to template controls, and a few
 * resource wrappers (brush, paint context, menu). This header provides just
 * that much on plain Win32 and nothing more.
 *
 * Message routing of a dialog:
 *   - every message of the dialog window is looked up in the dialog's message
 *     table and then in its base classes' tables; a match calls the handler;
 *   - WM_INITDIALOG runs OnInitDialog and then centres the window;
 *   - a WM_COMMAND that no dialog table handles goes on to the application
 *     object's table (the help command, ID_HELP, lives there);
 *   - everything else gets the dialog's default processing (Default()).
 * The dialog manager itself turns Escape and WM_CLOSE into IDCANCEL and Enter
 * into IDOK; CDialog's own table maps those to OnCancel and OnOK. F1 pressed in
 * a modal dialog becomes the help command ID_HELP.
 */
#ifndef ODRIN_FRAMEWORK_H
#define ODRIN_FRAMEWORK_H

#include <windows.h>

#include <functional>

#include <string>
#include <vector>

/* The help command that F1 sends to the active dialog. */
#define ID_HELP 0xE146
/* Help contexts of dialog templates are the template identifier plus this. */
#define HID_BASE_RESOURCE 0x20000

class CCmdTarget;
class CWnd;
class CWinApp;

/* ---------------------------------------------------------------- message tables */

/* A handler as the table stores it: the object, the message's two parameters,
 * and the result that the window procedure returns. */
typedef LRESULT (*AfxHandler)(CCmdTarget *target, UINT message, WPARAM wParam,
                              LPARAM lParam);

/* One row of a message table. A row matches a message in [firstMessage,
 * lastMessage]; for WM_COMMAND rows also the notification code and the
 * control or command identifier must match. */
struct AfxMessageEntry {
    UINT firstMessage;
    UINT lastMessage;
    UINT code;
    UINT id;
    AfxHandler handler;
};

/* A class's table and the way to its base class's table. */
struct AfxMessageMap {
    const AfxMessageMap *(*base)();
    const AfxMessageEntry *entries; /* ends with a row whose handler is null */
};

/* Adapters from the table's handler form to the member functions' own
 * signatures. T is the class whose table holds the row; F may be a member of
 * T or of any of its bases. */
namespace afx {
template <class T, auto F> LRESULT Command(CCmdTarget *t, UINT, WPARAM, LPARAM)
{
    std::invoke(F, static_cast<T *>(t));
    return 0;
}
template <class T, auto F> LRESULT SysCommand(CCmdTarget *t, UINT, WPARAM w, LPARAM l)
{
    (static_cast<T *>(t)->*F)(static_cast<UINT>(w), l);
    return 0;
}
template <class T, auto F> LRESULT QueryDragIcon(CCmdTarget *t, UINT, WPARAM, LPARAM)
{
    return reinterpret_cast<LRESULT>((static_cast<T *>(t)->*F)());
}
/* The kind is the message's distance from WM_CTLCOLORMSGBOX: CTLCOLOR_MSGBOX,
 * _EDIT, _LISTBOX, _BTN, _DLG, _SCROLLBAR, _STATIC. */
template <class T, auto F> LRESULT CtlColor(CCmdTarget *t, UINT m, WPARAM w, LPARAM l)
{
    return reinterpret_cast<LRESULT>((static_cast<T *>(t)->*F)(
        reinterpret_cast<HDC>(w), reinterpret_cast<HWND>(l), m - WM_CTLCOLORMSGBOX));
}
template <class T, auto F> LRESULT DeviceChange(CCmdTarget *t, UINT, WPARAM w, LPARAM l)
{
    return static_cast<LRESULT>(
        std::invoke(F, static_cast<T *>(t), static_cast<uintptr_t>(w), static_cast<uintptr_t>(l)));
}
} // namespace afx

/* In a class body: the class has a message table of its own. */
#define DECLARE_MESSAGE_MAP()                                                  \
public:                                                                        \
    static const AfxMessageMap *GetThisMessageMap();                           \
                                                                               \
protected:                                                                     \
    const AfxMessageMap *GetMessageMap() const override;

/* In a source file: the table of theClass, whose unmatched messages go on to
 * the table of baseClass. */
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                 \
    const AfxMessageMap *theClass::GetMessageMap() const                       \
    {                                                                          \
        return GetThisMessageMap();                                            \
    }                                                                          \
    const AfxMessageMap *theClass::GetThisMessageMap()                         \
    {                                                                          \
        using ThisClass [[maybe_unused]] = theClass;                           \
        typedef baseClass TheBaseClass;                                        \
        static const AfxMessageEntry entries[] = {

#define END_MESSAGE_MAP()                                                      \
        {0, 0, 0, 0, nullptr}                                                  \
    };                                                                         \
        static const AfxMessageMap map = {&TheBaseClass::GetThisMessageMap, entries}; \
        return &map;                                                           \
    }

/* void handler(): a command (menu, accelerator, or a control's code 0). */
#define ON_COMMAND(id, fn)                                                     \
    {WM_COMMAND, WM_COMMAND, 0, (id), &afx::Command<ThisClass, &ThisClass::fn>},
/* void handler(): BN_CLICKED of button id. */
#define ON_BN_CLICKED(id, fn)                                                  \
    {WM_COMMAND, WM_COMMAND, BN_CLICKED, (id), &afx::Command<ThisClass, &ThisClass::fn>},
/* void OnSysCommand(UINT command, LPARAM lParam) */
#define ON_WM_SYSCOMMAND()                                                     \
    {WM_SYSCOMMAND, WM_SYSCOMMAND, 0, 0, &afx::SysCommand<ThisClass, &ThisClass::OnSysCommand>},
/* void OnPaint() */
#define ON_WM_PAINT()                                                          \
    {WM_PAINT, WM_PAINT, 0, 0, &afx::Command<ThisClass, &ThisClass::OnPaint>},
/* HCURSOR OnQueryDragIcon() */
#define ON_WM_QUERYDRAGICON()                                                  \
    {WM_QUERYDRAGICON, WM_QUERYDRAGICON, 0, 0,                                 \
     &afx::QueryDragIcon<ThisClass, &ThisClass::OnQueryDragIcon>},
/* HBRUSH OnCtlColor(HDC dc, HWND control, UINT kind): every WM_CTLCOLOR*
 * message, kind being one of CTLCOLOR_MSGBOX .. CTLCOLOR_STATIC. */
#define ON_WM_CTLCOLOR()                                                       \
    {WM_CTLCOLORMSGBOX, WM_CTLCOLORSTATIC, 0, 0,                               \
     &afx::CtlColor<ThisClass, &ThisClass::OnCtlColor>},
/* result OnDeviceChange(eventType, data) */
#define ON_WM_DEVICECHANGE()                                                   \
    {WM_DEVICECHANGE, WM_DEVICECHANGE, 0, 0,                                   \
     &afx::DeviceChange<ThisClass, &ThisClass::OnDeviceChange>},

/* ---------------------------------------------------------------- objects */

/* Anything with a message table: windows and the application object. */
class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;
    static const AfxMessageMap *GetThisMessageMap();

    /* Run the handler that this object's tables give for command @p id with
     * notification @p code; false when none does. */
    bool OnCmdMsg(UINT id, UINT code);

protected:
    virtual const AfxMessageMap *GetMessageMap() const;
    /* The first row of this object's tables that matches, or null. */
    const AfxMessageEntry *FindEntry(UINT message, UINT code, UINT id) const;
};

class CDialog;
struct CDataExchange;

/* A window handle with the few operations the program uses. Does not own the
 * window. A control bound to a dialog (DDX_Control) stays bound until the
 * dialog's window goes or the control object does, whichever comes first:
 * the dialog never reaches a control object that is gone. Not copyable, as a
 * copy would not be bound. */
class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    CWnd(const CWnd &) = delete;
    CWnd &operator=(const CWnd &) = delete;
    ~CWnd() override;

    HWND m_hWnd = nullptr;

    void Attach(HWND hWnd) { m_hWnd = hWnd; }
    HWND Detach()
    {
        HWND h = m_hWnd;
        m_hWnd = nullptr;
        return h;
    }

    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        return ::SendMessageA(m_hWnd, message, wParam, lParam);
    }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    void GetClientRect(RECT *rect) const { ::GetClientRect(m_hWnd, rect); }
    /* A message box owned by this window; a null caption gives the
     * application's name. Returns the box's answer. */
    int MessageBox(const char *text, const char *caption = nullptr, UINT type = MB_OK);
    /* Centre the window over its owner, or in the work area of the screen
     * when it has none (or the owner is hidden or minimised). */
    void CenterWindow();

private:
    friend class CDialog;
    friend void DDX_Control(CDataExchange *, int, CWnd &);

    /* The dialog this control is bound to, or null. */
    CDialog *m_pBoundTo = nullptr;
};

class CButton : public CWnd {};

/* A temporary, non-owning wrapper of a menu handle. */
class CMenu {
public:
    explicit CMenu(HMENU hMenu = nullptr) : m_hMenu(hMenu) {}
    HMENU m_hMenu;
    BOOL AppendMenu(UINT flags, UINT_PTR id = 0, const char *text = nullptr)
    {
        return ::AppendMenuA(m_hMenu, flags, id, text);
    }
};

/* A GDI brush that the object owns: deleted when the object is destroyed. */
class CBrush {
public:
    CBrush() = default;
    CBrush(const CBrush &) = delete;
    CBrush &operator=(const CBrush &) = delete;
    ~CBrush() { DeleteObject(); }

    HBRUSH m_hObject = nullptr;

    /* Take ownership of @p brush (which may be null: the object stays empty). */
    void Attach(HBRUSH brush)
    {
        DeleteObject();
        m_hObject = brush;
    }
    void DeleteObject()
    {
        if (m_hObject != nullptr)
            ::DeleteObject(m_hObject);
        m_hObject = nullptr;
    }
    HBRUSH GetSafeHandle() const { return m_hObject; }
};

/* The paint context of one WM_PAINT: BeginPaint when built, EndPaint when
 * destroyed. */
class CPaintDC {
public:
    explicit CPaintDC(CWnd *wnd) : m_hWnd(wnd->m_hWnd) { m_hDC = ::BeginPaint(m_hWnd, &m_ps); }
    CPaintDC(const CPaintDC &) = delete;
    CPaintDC &operator=(const CPaintDC &) = delete;
    ~CPaintDC() { ::EndPaint(m_hWnd, &m_ps); }

    HDC GetSafeHdc() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON icon) { return ::DrawIcon(m_hDC, x, y, icon); }

    PAINTSTRUCT m_ps;
    HDC m_hDC;

private:
    HWND m_hWnd;
};

/* The direction and target of one data exchange, and whether it failed. */
struct CDataExchange {
    CDialog *m_pDlgWnd;
    BOOL m_bSaveAndValidate; /* TRUE: controls to members; FALSE: initialise */
    bool m_bFailed;
};

/* Bind @p control to the dialog's control @p id (once; later exchanges leave
 * the binding as it is). The binding ends when the dialog window goes or the
 * control object does. A template without control @p id fails the exchange
 * (and so a dialog that binds it at initialisation fails to start), with a
 * debug message naming template and control. */
void DDX_Control(CDataExchange *pDX, int id, CWnd &control);

/* A dialog built from a template in the program's resources and run modally. */
class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd *parent = nullptr);
    ~CDialog() override;

    /* Create the dialog, run it until it is ended, destroy its window and
     * return the result it was ended with; -1 when it could not be created
     * (also when a control it binds is not in the template).
     * The owner (the given parent, else the application's main window) is
     * disabled while the dialog runs. */
    virtual INT_PTR DoModal();
    /* End the modal run with @p result. */
    void EndDialog(int result);

    /* Transfer data between the controls and members (the bindings); false
     * when a control to bind is not in the template. */
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    UINT GetTemplateId() const { return m_templateId; }
    CMenu GetSystemMenu(BOOL revert) const { return CMenu(::GetSystemMenu(m_hWnd, revert)); }

    /* The dialog object behind a window created by this framework, or null. */
    static CDialog *FromHandle(HWND hWnd);

    DECLARE_MESSAGE_MAP()

protected:
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange *pDX);
    virtual void OnOK();
    virtual void OnCancel();

    /* Create the dialog's window from the template, owned by @p owner,
     * without running it; false, and no window, when the template is missing
     * or lacks a control that initialisation binds, or creation fails. The
     * window goes with DestroyWindow, or with this object at the latest. */
    BOOL Create(HWND owner);

    /* Default processing of the message being handled, with its own
     * parameters. */
    LRESULT Default();

private:
    friend class CWnd;
    friend void DDX_Control(CDataExchange *, int, CWnd &);

    struct CurrentMessage {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };

    static INT_PTR CALLBACK StartProc(HWND, UINT, WPARAM, LPARAM);
    static LRESULT CALLBACK WindowProc(HWND, UINT, WPARAM, LPARAM);
    LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
    void AttachWindow(HWND hWnd);
    /* Let go of the window: the bound controls, the object property and the
     * subclassing. */
    void ReleaseWindow();
    /* A bound control object is going. */
    void Unbind(CWnd *control);
    void RunModalLoop();

    UINT m_templateId;
    CWnd *m_pParent;
    WNDPROC m_defaultProc = nullptr;
    CurrentMessage m_current = {0, 0, 0};
    std::vector<CWnd *> m_bound;
    bool m_running = false;
    bool m_bindingFailed = false; /* a binding for this window failed */
    int m_result = -1;
};

/* The application: one per process, built by static initialisation. The
 * framework's WinMain calls InitInstance; when it returns false the program
 * ends without a message loop. */
class CWinApp : public CCmdTarget {
public:
    explicit CWinApp(const char *appName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance();
    /* The message loop, used only when InitInstance returned true. */
    virtual int Run();
    virtual int ExitInstance();

    /* Three-dimensional controls for dialogs; true when they are available. */
    BOOL Enable3dControlsStatic();

    HICON LoadIcon(UINT id) const;

    /* The help command: ask Windows Help for the active dialog's topic in the
     * program's help file, or tell the user that help could not start. */
    void OnHelp();

    const char *m_pszAppName = nullptr; /* default: the program's file name */
    std::string m_helpFile;             /* default: <program>.HLP */
    CWnd *m_pMainWnd = nullptr;
    HINSTANCE m_hInstance = nullptr;

    /* Called once by the framework's WinMain before InitInstance. */
    void InitFromModule(HINSTANCE instance);

    DECLARE_MESSAGE_MAP()

private:
    std::string m_defaultName;
};

CWinApp *AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
/* The text of string resource @p id; empty when there is none. */
std::string AfxLoadString(UINT id);

/* Permit ActiveX controls in dialogs. This framework hosts none and no
 * template of the program holds one, so there is nothing to set up. */
inline void AfxEnableControlContainer() {}

#endif
