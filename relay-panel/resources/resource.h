/*
 * resource.h - identifiers of Odrin's resources and controls.
 * Shared by the resource script, the dialog and the window-free behaviour.
 */
#ifndef ODRIN_RESOURCE_H
#define ODRIN_RESOURCE_H

#define IDM_ABOUTBOX 0x0010
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_MAIN 102
#define IDR_MAINFRAME 128
#define IDB_RELAY 129

#define IDC_CONNECT 1000
#define IDC_DISCONNECT 1001
#define IDC_RELAY1_ON 1002
#define IDC_RELAY1_OFF 1003
#define IDC_RELAY1_READ 1004
#define IDC_GET_VERSION 1005
#define IDC_RELAY2_ON 1008
#define IDC_RELAY2_OFF 1009
#define IDC_RELAY2_READ 1010

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#endif
