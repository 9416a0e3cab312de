/*
 * virtual_state_file.h - the state file that the virtual boards live in.
 *
 * The boards' state lives in a small text file, so that separate programs
 * share one machine with one or more boards: one run switches a relay and the
 * next reads it, and a test tool unplugs a board or sets a fault while a
 * program uses it. The file is re-read at every device operation.
 *
 * Format: one "key=value" per line; a missing key keeps its default, unknown
 * keys and lines starting with '#' are ignored. The keys at the top of the
 * file belong to the first board; each further board starts with a line
 * "[module]" and has the same keys. A file without "[module]" lines (every
 * file written before there could be several modules) is a machine with one
 * module. A file without "kind" keys (every file written before there were
 * several kinds) is a machine of modules. A board's keys:
 *
 *   kind=purlane        purlane (the module, 04D8:003F) or hid-relay (a HID
 *                       relay board, 16C0:05DF)                      (purlane)
 *   relays=8            relays of a hid-relay board: 1, 2, 4 or 8; the
 *                       module always has 2                 (8; the module 2)
 *   plugged=1           1 attached, 0 unplugged                      (1)
 *   relay1=0            relay 1 state, 0 off, 1 on                    (0)
 *   relay2=0 ... relay8=0  the other relays, as far as the board has them (0)
 *   version=1           firmware version, 0..255; the module only     (1)
 *   serial=VM-0001      serial number, up to 62 bytes: the rest of the line
 *                       up to its end (a CR before the LF is not part of it);
 *                       a hid-relay board reports its first 5 bytes
 *                                 (VM-0001, VM-0002, ... by id; HR001, HR002,
 *                                  ... for a hid-relay board)
 *   serial-count=7      the count byte sent; defaults to the serial's length,
 *                       may claim more than the 62 bytes a reply carries
 *   product=USBRelay4   the product string, up to 62 bytes; a hid-relay board
 *                       whose product string is not USBRelay1, 2, 4 or 8 is a
 *                       device of those USB ids that is no relay board
 *                       (USBRelay<relays>; the module: none)
 *   fault=none          none | silent | garbage | other-code | bad-signature |
 *                       late | fail-write | fail-read | fail-open-write |
 *                       fail-open-read | deny | exclusive (what they do to a
 *                       hid-relay board: virtual_module.h)            (none)
 *   others=0            further HID interfaces listed before the boards;
 *                       read from the first board only                 (0)
 *   generation=0        raised at every plug: channels opened before an
 *                       unplug stay dead after the replug                (0)
 *   id=1                the board's number in its device path: "vm:module"
 *                       for 1, "vm:module/N" for N; stays with the board when
 *                       others are added or removed       (its position, from 1)
 *
 * and, written by the virtual backend so that every process's read channels
 * see the module's input reports (as every open reader of a real HID device
 * does):
 *
 *   sent=12             input reports the module has sent so far      (0)
 *   report=12 0089...   input report number 12, 65 bytes in hex; only the
 *                       last VM_KEPT_REPORTS are kept
 *   late=0089...        a reply of the "late" fault that arrives as soon as
 *                       a reader gives up waiting
 *
 * The file is only read and replaced while its lock file (the state file's
 * path with ".lock" added) is locked, and is replaced in one step, so that
 * concurrent programs never lose each other's changes. Each board's exchange
 * lock is the lock file "<state file>.module<id>.lock"; the bytes its holders
 * share (the device seam's prl_lock_shared) are the lock file's content.
 *
 * Where the file lives: the path in the environment variable
 * PURLANE_VIRTUAL_MODULE; without it, purlane-virtual-module.txt in the
 * temporary folder (%TEMP% on Windows, $TMPDIR or /tmp elsewhere).
 */
#ifndef PURLANE_VIRTUAL_STATE_FILE_H
#define PURLANE_VIRTUAL_STATE_FILE_H

#include "virtual_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* vm_file_path gives the path in use (see above). vm_file_load fills @p m
 * with the file's first board, starting from the defaults (a missing file is
 * a module out of the box) and returns 1, or 0 when the file exists but
 * cannot be read. vm_file_save replaces the first board's settings in the
 * file, keeping every other board and the input reports, and replaces the
 * file in one step; returns 1 on success. Both hold the file's lock while
 * they work. */
const char *vm_file_path(void);
int vm_file_load(const char *path, vm_module *m);
int vm_file_save(const char *path, const vm_module *m);

#ifdef __cplusplus
}
#endif

#endif
