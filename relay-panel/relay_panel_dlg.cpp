/*
 * relay_panel_dlg.cpp - the main dialog as a window.
 */
#include "relay_panel_dlg.h"

#include <string>

#include "about_dlg.h"

CRelayPanelDlg::CRelayPanelDlg(CWnd *parent)
    : CDialog(CRelayPanelDlg::IDD, parent),
      CRelayPanel(static_cast<IPanelWindow &>(*this)),
      m_hIcon(AfxGetApp()->LoadIcon(IDR_MAINFRAME))
{
}

/* The brush is deleted first, then the buttons let go in reverse order. */
CRelayPanelDlg::~CRelayPanelDlg() = default;

void CRelayPanelDlg::DoDataExchange(CDataExchange *pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_GET_VERSION, m_getVersion);
    DDX_Control(pDX, IDC_DISCONNECT, m_disconnect);
    DDX_Control(pDX, IDC_CONNECT, m_connect);
    DDX_Control(pDX, IDC_RELAY2_READ, m_relay2Read);
    DDX_Control(pDX, IDC_RELAY2_ON, m_relay2On);
    DDX_Control(pDX, IDC_RELAY2_OFF, m_relay2Off);
    DDX_Control(pDX, IDC_RELAY1_READ, m_relay1Read);
    DDX_Control(pDX, IDC_RELAY1_ON, m_relay1On);
    DDX_Control(pDX, IDC_RELAY1_OFF, m_relay1Off);
}

/* IDOK and IDCANCEL stay with the base dialog; the clicks and the device
 * change go to the panel's handlers as they are. */
BEGIN_MESSAGE_MAP(CRelayPanelDlg, CDialog)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_WM_CTLCOLOR()
    ON_WM_DEVICECHANGE()
    ON_BN_CLICKED(IDC_CONNECT, OnConnect)
    ON_BN_CLICKED(IDC_DISCONNECT, OnDisconnect)
    ON_BN_CLICKED(IDC_GET_VERSION, OnGetVersion)
    ON_BN_CLICKED(IDC_RELAY1_ON, OnRelay1On)
    ON_BN_CLICKED(IDC_RELAY1_OFF, OnRelay1Off)
    ON_BN_CLICKED(IDC_RELAY1_READ, OnRelay1Read)
    ON_BN_CLICKED(IDC_RELAY2_ON, OnRelay2On)
    ON_BN_CLICKED(IDC_RELAY2_OFF, OnRelay2Off)
    ON_BN_CLICKED(IDC_RELAY2_READ, OnRelay2Read)
END_MESSAGE_MAP()

BOOL CRelayPanelDlg::OnInitDialog()
{
    /* Binds the nine buttons. */
    CDialog::OnInitDialog();

    /* "&About Odrin..." at the end of the system menu, after a separator. */
    CMenu sysMenu = GetSystemMenu(FALSE);
    if (sysMenu.m_hMenu != nullptr) {
        const std::string about = AfxLoadString(IDS_ABOUTBOX);
        if (!about.empty()) {
            sysMenu.AppendMenu(MF_SEPARATOR);
            sysMenu.AppendMenu(MF_STRING, IDM_ABOUTBOX, about.c_str());
        }
    }

    /* The one 32x32 image serves as both the big and the small icon. */
    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    m_brush.Attach(::CreateSolidBrush(RGB(255, 255, 255)));

    m_connected = false;
    EnableControls(false);

    /* The system puts the focus on the first tab stop, Connect. */
    return TRUE;
}

void CRelayPanelDlg::OnSysCommand(UINT command, LPARAM lParam)
{
    (void)lParam;
    /* The low four bits of a system command are the system's own. */
    if ((command & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        (void)dlgAbout.DoModal();
    } else {
        Default();
    }
}

void CRelayPanelDlg::OnPaint()
{
    if (!IsIconic()) {
        Default();
        return;
    }

    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

    /* The icon in the middle of the client area. */
    const int cxIcon = ::GetSystemMetrics(SM_CXICON);
    const int cyIcon = ::GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(&rect);
    const int x = (static_cast<int>(rect.right - rect.left) - cxIcon + 1) / 2;
    const int y = (static_cast<int>(rect.bottom - rect.top) - cyIcon + 1) / 2;
    dc.DrawIcon(x, y, m_hIcon);
}

/* The cursor shown while the minimised window is dragged. */
HCURSOR CRelayPanelDlg::OnQueryDragIcon()
{
    return static_cast<HCURSOR>(m_hIcon);
}

/* White behind everything: the dialog, its statics and its buttons. The
 * device context is left as it is. */
HBRUSH CRelayPanelDlg::OnCtlColor(HDC dc, HWND control, UINT kind)
{
    (void)dc;
    (void)control;
    (void)kind;
    return m_brush.GetSafeHandle();
}

/* ---------------------------------------------------------------- IPanelWindow */

void CRelayPanelDlg::SetTitle(const char *text)
{
    ::SetWindowTextA(m_hWnd, text);
}

CButton *CRelayPanelDlg::ButtonFor(int id)
{
    switch (id) {
    case IDC_CONNECT: return &m_connect;
    case IDC_DISCONNECT: return &m_disconnect;
    case IDC_GET_VERSION: return &m_getVersion;
    case IDC_RELAY1_ON: return &m_relay1On;
    case IDC_RELAY1_OFF: return &m_relay1Off;
    case IDC_RELAY1_READ: return &m_relay1Read;
    case IDC_RELAY2_ON: return &m_relay2On;
    case IDC_RELAY2_OFF: return &m_relay2Off;
    case IDC_RELAY2_READ: return &m_relay2Read;
    default: return nullptr;
    }
}

void CRelayPanelDlg::EnableButton(int id, bool enabled)
{
    CButton *button = ButtonFor(id);
    if (button != nullptr && button->m_hWnd != nullptr)
        button->EnableWindow(enabled ? TRUE : FALSE);
}

void CRelayPanelDlg::ShowMessage(const char *text, const char *caption, uint32_t style)
{
    (void)MessageBox(text, caption, style);
}

intptr_t CRelayPanelDlg::DefaultProcessing()
{
    return static_cast<intptr_t>(Default());
}
