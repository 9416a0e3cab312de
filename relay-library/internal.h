/*
 * internal.h - the library's private state and helpers, shared by its parts.
 * Nothing here is exported from the shared library.
 */
#ifndef PURLANE_INTERNAL_H
#define PURLANE_INTERNAL_H

#include "device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Report layout and command codes. */
#define REPORT_SIZE PRL_REPORT_SIZE
#define CMD_GET_SERIAL 0x82
#define CMD_WRITE_RELAY 0x84
#define CMD_READ_RELAY 0x85
#define CMD_IDENTIFY 0x88
#define CMD_GET_VERSION 0x89
/* Byte 2 of the identification reply. */
#define MODULE_SIGNATURE 0x53
/* Serial-number bytes one reply can carry: bytes 3 to 64. */
#define SERIAL_IN_REPLY (REPORT_SIZE - 3)

/* The connection: process-wide, zero at load, changed only by PRL_Connect
 * and PRL_Disconnect. Usable when Connected is non-zero and both channels are
 * open. */
extern prl_channel WriteHandle;
extern prl_channel ReadHandle;
extern unsigned char Connected;

/* Set when a read timed out: a late reply may still arrive, so the next
 * exchange discards what is queued before it writes. Cleared with the
 * channels. */
extern unsigned char DiscardBeforeWrite;

/* The common guard's connection test: Connected and both channels open. */
int ConnectionUsable(void);

/* Close both channels that are open (write first) and forget them. */
void CloseChannels(void);

/* One exchange: write @p request, then read the reply into @p reply (all
 * zero on entry, left so when the read fails). The caller judges the reply. */
void ExchangeReport(const unsigned char *request, unsigned char *reply);

/* The identification exchange; 1 when the module answered with its
 * signature. Runs only while the connection is usable. */
unsigned char IdentifyModule(void);

/* Split a NUL-terminated hardware ID such as "HID\VID_04D8&PID_003F&REV_0100"
 * into its four-character vendor and product fields (not NUL-terminated).
 * Returns 1 with the fields, 0 when the string has no such fields. */
int ParseHardwareId(const char *id, char vendor[4], char product[4]);

/* Walk the list for the first device whose first hardware ID names the
 * module. Returns its interface record, or NULL when none is found or the
 * walk had to stop. */
prl_dev_interface *FindModuleInterface(prl_dev_list *list);

/* Bytes of the hardware-ID buffer, and the longest property read into it. */
#define HARDWARE_ID_BUFFER 2048
#define HARDWARE_ID_MAX 2040

#ifdef __cplusplus
}
#endif

#endif
