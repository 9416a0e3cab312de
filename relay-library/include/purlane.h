/*
 * purlane.h - the Purlane library: drive the two-relay USB HID module.
 *
 * The module is a HID device with vendor 04D8 and product 003F. Every exchange
 * with it is one 65-byte request report followed by one 65-byte reply report.
 * The library finds the module among the present HID interfaces, opens two
 * channels to it (one for writing, one for reading), checks its identity and
 * then runs one exchange per command call.
 *
 * Results
 *   Every function returns one unsigned byte, and that byte is all it reports:
 *   there is no error code, no text and no log. 0 always means failure (for
 *   PRL_ReadRele, 0 is RELAY_ERROR). A 0 never says which failure happened.
 *
 * Connection state
 *   The library keeps one process-wide connection: a write channel, a read
 *   channel and a connected flag. PRL_Connect sets it up; PRL_Disconnect and
 *   the next PRL_Connect close it. The command functions use it but never
 *   change it, whatever their exchange yields: a module pulled out while
 *   connected makes every command return 0 until the caller disconnects or
 *   connects again. Unloading the library closes nothing.
 *
 *   After PRL_Connect has returned 0 the library is in one of three states:
 *   - no module was found: nothing is open (like after PRL_Disconnect);
 *   - the module was found but did not identify itself: both channels are
 *     open, the command functions still exchange reports with it and
 *     PRL_Disconnect closes them and returns 1;
 *   - the module was found but a channel could not be opened: the command
 *     functions and PRL_Disconnect return 0 and do nothing; the next
 *     PRL_Connect closes whatever did open.
 *
 * Waits
 *   A call waits for the module's reply at most 1 second, and as long again
 *   for its request to go out. A reply that has not come
 *   by then counts as a failed read: the call returns its failure value. If
 *   such a late reply arrives afterwards, the next call discards it before it
 *   sends its own request, so later replies are not shifted by one. Without a
 *   timeout before it, a report that is already waiting when a request is sent
 *   is taken as that request's reply.
 *
 * Thread-safety
 *   None. The state is shared by every caller in the process and is not
 *   locked: make all calls from one thread, or serialise them yourself. Calls
 *   must never overlap.
 *
 * Memory
 *   The command functions allocate nothing; PRL_Connect uses one temporary
 *   heap block (on Linux two: the device list too) that it frees before
 *   returning, and while connected the library keeps no heap block of its
 *   own (the two channels aside: the platform's handles and, on Linux, the
 *   write channel's writer thread). On Linux, the first call after the
 *   module's device node changed its permissions (the seat passed to another
 *   user, say) may let the system's ACL library allocate and free a few
 *   blocks while it shares the module's notes anew. The library never keeps
 *   a pointer that the caller passed in.
 */
#ifndef PURLANE_H
#define PURLANE_H

#include "purlane_decl.h" /* PRL_API, PRL_CALL: linkage and calling convention */

#ifdef __cplusplus
extern "C" {
#endif

/** Results of PRL_ReadRele. Off is 2, not 0: 0 always means failure. */
#define RELAY_ERROR 0
#define RELAY_ON 1
#define RELAY_OFF 2

/** Room a destination of PRL_GetSerialNumber must have, in bytes. A reply
 *  carries at most this many serial-number bytes. Lend one more, cleared, to
 *  use the result as a NUL-terminated string. */
#define PRL_SERIAL_MAX 62

/**
 * Connect to the module.
 *
 * First drops any connection the library holds (closes both channels), then
 * searches the present HID interfaces and tries the first one whose device's
 * first hardware ID names vendor 04D8 and product 003F: opens it for writing
 * and for reading and asks the module to identify itself. Only that first
 * matching device is tried. No PRL_Disconnect is needed before reconnecting.
 *
 * @return 1 when the module was found, both channels are open and the module
 *         identified itself; 0 otherwise (see "Connection state" above).
 */
PRL_API unsigned char PRL_CALL PRL_Connect(void);

/**
 * Close the connection.
 *
 * @return 1 when a usable connection (connected, both channels open) was
 *         closed; 0 when there was none, and then nothing is done.
 */
PRL_API unsigned char PRL_CALL PRL_Disconnect(void);

/**
 * Read the module's serial number.
 *
 * @param destination buffer of at least PRL_SERIAL_MAX (62) bytes, owned by
 *        the caller. The library writes exactly as many bytes as it returns,
 *        from the start, in the order the module sent them, adds no
 *        terminating zero and leaves the rest of the buffer untouched.
 *        A null pointer returns 0 without any I/O.
 * @return the number of bytes copied, 0 to 62; 0 on failure or for an empty
 *         serial number. A module that claims more than 62 bytes is cut to
 *         the 62 its reply can carry.
 */
PRL_API unsigned char PRL_CALL PRL_GetSerialNumber(unsigned char *destination);

/**
 * Read the module's firmware version.
 *
 * @return the version, 1 to 255; 0 on failure, and also for a module that
 *         reports version 0.
 */
PRL_API unsigned char PRL_CALL PRL_GetVersion(void);

/**
 * Read one relay's state.
 *
 * @param relay 1 or 2; any other value returns RELAY_ERROR without I/O.
 * @return RELAY_ON (1), RELAY_OFF (2), or RELAY_ERROR (0) on failure.
 */
PRL_API unsigned char PRL_CALL PRL_ReadRele(unsigned char relay);

/**
 * Switch one relay.
 *
 * @param relay 1 or 2.
 * @param state 1 for on, 0 for off.
 *        Any other relay or state returns 0 without I/O.
 * @return 1 when the module confirmed the switch; 0 otherwise. Read the relay
 *         back with PRL_ReadRele to learn its state.
 */
PRL_API unsigned char PRL_CALL PRL_WriteRele(unsigned char relay, unsigned char state);

#ifdef __cplusplus
}
#endif

#endif /* PURLANE_H */
