/*
 * about_dlg.h - Odrin's About box (template IDD_ABOUTBOX), opened from the
 * main dialog's system menu. It binds nothing of its own: OK, Enter, Escape
 * and the close box end it through the base dialog.
 */
#ifndef ODRIN_ABOUT_DLG_H
#define ODRIN_ABOUT_DLG_H

#include "framework/framework.h"
#include "resource.h"

class CAboutDlg : public CDialog {
public:
    enum { IDD = IDD_ABOUTBOX };

    CAboutDlg();
    ~CAboutDlg() override;

protected:
    void DoDataExchange(CDataExchange *pDX) override;

    DECLARE_MESSAGE_MAP()
};

#endif
