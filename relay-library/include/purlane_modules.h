/*
 * purlane_modules.h - several modules, one handle each, and a reason for
 * every failure.
 *
 * The six PRL_ functions of purlane.h drive one module, the first one found,
 * and answer 0 for every kind of failure. This interface, in the same
 * library, is for programs and bindings that need more:
 *
 *   - prl_list_modules lists every present module with its device path,
 *     serial number and firmware version, or the reason it could not be
 *     asked;
 *   - prl_open_path, prl_open_serial and prl_open_first open one module and
 *     give a handle to it; prl_close closes it;
 *   - prl_set_relay, prl_get_relay, prl_get_version and prl_get_serial each
 *     run one exchange with that module;
 *   - prl_list_boards, prl_module_kind and prl_module_relays tell the kind of
 *     board and its relay count; prl_get_relays and prl_set_all cover every
 *     relay of a board.
 *
 * Kinds
 *   Besides the two-relay module, the library drives the HID relay boards
 *   of enum prl_kind. Every function here takes every kind; relays are
 *   numbered 1 to the board's relay count. The six PRL_ functions drive the
 *   two-relay module only.
 *
 *   A HID relay board is switched and read by feature reports: each call is
 *   one control transfer, or two in one turn for a switch (the board is read
 *   back, since it acknowledges nothing itself), under the same turn-taking
 *   as the module's exchanges. Its answer comes back within the transfer
 *   that asked for it, so no late answer can reach a later call. On Windows
 *   a feature request is bounded by the HID driver's own timeout rather
 *   than PRL_REPLY_TIMEOUT_MS.
 *
 * Results
 *   Every function that can fail returns an int: PRL_OK (0) or one of the
 *   PRL_E_ codes below. prl_strerror turns a code into a short English text.
 *   Outputs are written only on PRL_OK.
 *
 * Waits
 *   A call waits at most PRL_REPLY_TIMEOUT_MS for the module's reply, and as
 *   long for its request to go out (PRL_E_TIMEOUT after either; a request
 *   that did not go out in time may still go out, and its reply is then
 *   passed over like any late one), and at most PRL_BUSY_TIMEOUT_MS for its turn
 *   when another handle or another program is in the middle of an exchange
 *   with the same module (PRL_E_BUSY after that); callers waiting for their
 *   turn get it in the order they came, so one waits about an exchange
 *   behind a neighbour that exchanges back to back. Exchanges with one
 *   module never overlap, whichever handle, thread or process makes them,
 *   so no caller ever takes another's reply for its own.
 *
 *   A reply that comes after its call gave up, or after the program that
 *   asked for it was killed, is never taken for a later one: the next call,
 *   by any handle, first makes sure the module has answered everything it
 *   was asked (one extra exchange), and fails with PRL_E_TIMEOUT without
 *   sending its own request when the module still does not answer. Each
 *   call tries again: the first call after the module answers again works,
 *   however long it was silent. A handle whose module was plugged in again
 *   fails with PRL_E_UNPLUGGED (on Linux also when the new node has the old
 *   path).
 *
 * Threads
 *   Handles are independent: two handles may be used on two threads at once,
 *   also on the same module. One handle must be used by one thread at a time.
 *   prl_list_modules and the open functions may be called from any thread.
 *   The six PRL_ functions share one process-wide connection of their own.
 *
 * Memory
 *   prl_list_modules writes into the caller's array. A handle is allocated
 *   by the open functions and freed by prl_close; command calls allocate
 *   nothing (on Linux, but for the first call after the device node
 *   changed its permissions, which may let the system's ACL library
 *   allocate and free a few blocks). prl_list_modules and the open
 *   functions also allocate while they walk the device list, and free it
 *   before they return, whether they succeed or fail. The library keeps no
 *   pointer that the caller passed in.
 */
#ifndef PURLANE_MODULES_H
#define PURLANE_MODULES_H

#include <stddef.h>

#include "purlane.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Result codes, every one once with all that is said about it:
 *
 *   X(C name, value, stable name, English text, C++ name)
 *
 * The stable name is what prl_result_name gives (programs that print
 * results for other programs use it), the text what prl_strerror gives,
 * the C++ name that of purlane::Errc in purlane.hpp. PRL_RESULT_LIST(S, F)
 * applies S to the success row and F to each failure row, in the order of
 * their values; the comment beside each row says when it is given.
 */
#define PRL_RESULT_LIST(S, F)                                                             \
    S(PRL_OK, 0, "ok", "success", Ok)                                                     \
    /* no such module is present */                                                       \
    F(PRL_E_NOT_FOUND, 1, "not-found", "no such module is present", NotFound)             \
    /* the system refused to open the module */                                           \
    F(PRL_E_PERMISSION, 2, "permission", "permission denied", PermissionDenied)           \
    /* another program holds the module */                                                \
    F(PRL_E_BUSY, 3, "busy", "the module is busy with another program", Busy)             \
    /* no reply within the bound */                                                       \
    F(PRL_E_TIMEOUT, 4, "timeout", "the module did not answer in time", Timeout)          \
    /* the module is gone */                                                              \
    F(PRL_E_UNPLUGGED, 5, "unplugged", "the module was unplugged", Unplugged)             \
    /* the module answered something else */                                              \
    F(PRL_E_UNEXPECTED_REPLY, 6, "unexpected-reply", "the module gave an unexpected reply", \
      UnexpectedReply)                                                                    \
    /* the device did not identify itself */                                              \
    F(PRL_E_NOT_IDENTIFIED, 7, "not-identified",                                          \
      "the device did not identify itself as the module", NotIdentified)                  \
    /* a null pointer, no such relay, ... */                                              \
    F(PRL_E_INVALID_ARGUMENT, 8, "invalid-argument", "invalid argument", InvalidArgument) \
    /* several modules carry that serial number */                                        \
    F(PRL_E_AMBIGUOUS, 9, "ambiguous", "several modules have that serial number",         \
      Ambiguous)                                                                          \
    /* the system failed in another way */                                                \
    F(PRL_E_IO, 10, "io", "input/output error", Io)                                       \
    /* memory ran out */                                                                  \
    F(PRL_E_NO_MEMORY, 11, "no-memory", "out of memory", NoMemory)                        \
    /* this kind of board has no such command */                                          \
    F(PRL_E_NOT_SUPPORTED, 12, "not-supported", "the board has no such command",          \
      NotSupported)

/* One enumerator of enum prl_result from a row of PRL_RESULT_LIST. */
#define PRL_RESULT_ENUMERATOR_(name, value, id, text, cxx) name = value,

/** Result codes (see PRL_RESULT_LIST). */
enum prl_result {
    PRL_RESULT_LIST(PRL_RESULT_ENUMERATOR_, PRL_RESULT_ENUMERATOR_)
};
#undef PRL_RESULT_ENUMERATOR_

/** Kinds of board: how one is found and spoken to. */
enum prl_kind {
    PRL_KIND_UNKNOWN = 0,
    /* The two-relay module: USB 04D8:003F, one 65-byte request report and
       one 65-byte reply report per exchange. */
    PRL_KIND_PURLANE = 1,
    /* HID relay boards: USB 16C0:05DF with the product string USBRelay1,
       USBRelay2, USBRelay4 or USBRelay8 (the relay count), switched and read
       by feature reports; a 5-byte serial number, no firmware version. */
    PRL_KIND_HID_RELAY = 2
};

/** The most relays a board of any kind has. */
#define PRL_RELAYS_MAX 8

/** Longest reply wait and longest wait for a module's turn, in ms. */
#define PRL_REPLY_TIMEOUT_MS 1000
#define PRL_BUSY_TIMEOUT_MS 2500

/** Bytes of prl_module_info.path, terminating NUL included. */
#define PRL_PATH_MAX 512

/** One present module, as prl_list_modules found it. */
typedef struct prl_module_info {
    char path[PRL_PATH_MAX];              /* device path, NUL-terminated */
    unsigned char serial[PRL_SERIAL_MAX]; /* serial number bytes, no NUL */
    unsigned char serial_length;          /* bytes of serial in use */
    unsigned char version;                /* firmware version; 0 unknown */
    unsigned char identified;             /* 1: it identified itself */
    int status;                           /* PRL_OK, or why it could not be
                                             opened or asked */
} prl_module_info;

/** A present board as prl_list_boards found it: everything
 *  prl_list_modules gives, its kind and its relay count. */
typedef struct prl_board_info {
    prl_module_info module;
    int kind;        /* enum prl_kind */
    unsigned relays; /* 1 to PRL_RELAYS_MAX */
} prl_board_info;

/** An open module. */
typedef struct prl_module prl_module;

/**
 * List the present boards of every kind, in the order the system lists them.
 *
 * Each device whose first hardware ID names vendor 04D8 and product 003F is
 * opened, asked to identify itself and, when it does, asked for its serial
 * number and version, then closed again. Each device of vendor 16C0 and
 * product 05DF whose product string is USBRelay1, USBRelay2, USBRelay4 or
 * USBRelay8 is opened and asked for its status report, which holds its
 * 5-byte serial number; its version is 0 (it has none) and its status
 * PRL_OK. Any other 16C0:05DF device is not listed. A device that cannot be
 * opened or asked is still listed, with the reason in status.
 *
 * @param modules  array of @p capacity entries, filled from the start; may be
 *                 NULL when @p capacity is 0 (to learn the count).
 * @param count    receives the number of modules present, which may exceed
 *                 @p capacity: only the first @p capacity are written.
 * @return PRL_OK (also when none is present), PRL_E_INVALID_ARGUMENT,
 *         PRL_E_IO when the system gave no device list.
 */
PRL_API int PRL_CALL prl_list_modules(prl_module_info *modules, size_t capacity,
                                      size_t *count);

/** Open the module at a device path (as listed). PRL_E_NOT_FOUND when no
 *  module is listed there. */
PRL_API int PRL_CALL prl_open_path(const char *path, prl_module **module);

/** Open the one module whose serial number is exactly these bytes.
 *  PRL_E_NOT_FOUND when none has it, PRL_E_AMBIGUOUS when several do. */
PRL_API int PRL_CALL prl_open_serial(const unsigned char *serial, size_t length,
                                     prl_module **module);

/** Open the first board in the system's order that identifies itself (a
 *  HID relay board: that gives its status report);
 *  PRL_E_NOT_FOUND when there is none, or the first one's reason when no
 *  present module could be opened. */
PRL_API int PRL_CALL prl_open_first(prl_module **module);

/** Open the only board present, deciding from the system's device list
 *  before opening anything: PRL_E_NOT_FOUND when no board is listed,
 *  PRL_E_AMBIGUOUS when several are (none of them is opened or asked);
 *  otherwise that board's result, as prl_open_path gives it (it must
 *  identify itself; a HID relay board gives its status report).
 *  Since 1.1. */
PRL_API int PRL_CALL prl_open_only(prl_module **module);

/** Close a handle and free it. NULL is allowed. */
PRL_API void PRL_CALL prl_close(prl_module *module);

/** The device path of an open module, valid until prl_close. */
PRL_API const char *PRL_CALL prl_module_path(const prl_module *module);

/** Switch relay 1 to the board's relay count on (@p on non-zero) or off;
 *  PRL_OK when the board confirmed: the module by its reply, a HID relay
 *  board by reading back as asked (PRL_E_UNEXPECTED_REPLY when it does not). */
PRL_API int PRL_CALL prl_set_relay(prl_module *module, unsigned relay, int on);

/** Read one relay: *on becomes 1 or 0. */
PRL_API int PRL_CALL prl_get_relay(prl_module *module, unsigned relay, int *on);

/** Read the firmware version (0 to 255). PRL_E_NOT_SUPPORTED for a HID
 *  relay board, which has none. */
PRL_API int PRL_CALL prl_get_version(prl_module *module, unsigned char *version);

/** Read the serial number into @p serial (room for @p size bytes, no NUL
 *  added); *length becomes its length, at most PRL_SERIAL_MAX. A buffer too
 *  small for the whole serial number gives PRL_E_INVALID_ARGUMENT and writes
 *  nothing. */
PRL_API int PRL_CALL prl_get_serial(prl_module *module, unsigned char *serial, size_t size,
                                    size_t *length);

/** A short English text for a result code; never NULL. */
PRL_API const char *PRL_CALL prl_strerror(int result);

/** A stable lower-case name of a result code ("ok", "not-found", "busy",
 *  ...), for programs that print results for other programs; never NULL
 *  ("unknown" for a code this library does not know). */
PRL_API const char *PRL_CALL prl_result_name(int result);

/**
 * List the present boards of every kind, as prl_list_modules does, with
 * each board's kind and relay count. prl_list_modules lists the same boards
 * in the same order; this call adds what its entries have no room for.
 */
PRL_API int PRL_CALL prl_list_boards(prl_board_info *boards, size_t capacity, size_t *count);

/** The kind of an open board (enum prl_kind); PRL_KIND_UNKNOWN for NULL. */
PRL_API int PRL_CALL prl_module_kind(const prl_module *module);

/** The relay count of an open board, 1 to PRL_RELAYS_MAX; 0 for NULL. */
PRL_API unsigned PRL_CALL prl_module_relays(const prl_module *module);

/** A stable lower-case name of a kind ("purlane", "hid-relay"); "unknown"
 *  for any other value. Never NULL. */
PRL_API const char *PRL_CALL prl_kind_name(int kind);

/** Read every relay of the board: bit n-1 of *mask is relay n. Boards that
 *  report all relays at once answer in one exchange, others in one per
 *  relay; *mask is written only when every relay was read. */
PRL_API int PRL_CALL prl_get_relays(prl_module *module, unsigned *mask);

/** Switch every relay of the board on or off: at once where the board can,
 *  else relay by relay from 1 up, stopping at the first failure (relays
 *  before it stay switched). */
PRL_API int PRL_CALL prl_set_all(prl_module *module, int on);

#ifdef __cplusplus
}
#endif

#endif /* PURLANE_MODULES_H */
