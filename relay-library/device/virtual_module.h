/*
 * virtual_module.h - a simulated relay board: its state and its answers.
 *
 * The board's answering logic and its state, free of any transport. The
 * virtual backend (virtual_backend.cpp) puts it behind the device seam; the
 * same logic can sit behind any other transport that needs a board (the uhid
 * emulator in tests/guest/uhid-module does). Where the state is kept between
 * programs is the state file's business (virtual_state_file.h).
 *
 * Two kinds of board:
 *   - the module (VM_KIND_PURLANE, 04D8:003F): two relays, 65-byte output
 *     requests answered by 65-byte input reports (vm_module_answer);
 *   - the HID relay board (VM_KIND_HID_RELAY, 16C0:05DF): 1, 2, 4 or 8
 *     relays, told apart by its product string "USBRelay<relays>", switched
 *     by a set-feature report and read by a get-feature report, both 8 data
 *     bytes after report ID 0 (vm_feature_set, vm_feature_get). It has no
 *     firmware version and no input or output reports.
 */
#ifndef PURLANE_VIRTUAL_MODULE_H
#define PURLANE_VIRTUAL_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VM_REPORT_SIZE 65
#define VM_SERIAL_MAX 62
/* Input reports a module keeps for its readers: a reader that falls further
 * behind loses the oldest, as a full HID input queue does. */
#define VM_KEPT_REPORTS 8
/* Relays a board may have, and the bytes of a HID relay board's feature
 * report (report ID 0 first, then 8 data bytes) and of its serial number. */
#define VM_RELAYS_MAX 8
#define VM_FEATURE_SIZE 9
#define VM_HID_RELAY_SERIAL_SIZE 5
/* Bytes of a product string the state file sets. */
#define VM_PRODUCT_MAX 62

typedef enum vm_kind {
    VM_KIND_PURLANE,   /* the module: 04D8:003F, two relays */
    VM_KIND_HID_RELAY, /* a HID relay board: 16C0:05DF, switched by feature reports */
    VM_KIND_COUNT
} vm_kind;

typedef enum vm_fault {
    VM_FAULT_NONE,
    VM_FAULT_SILENT,         /* takes requests, never answers */
    VM_FAULT_GARBAGE,        /* answers every request with noise */
    VM_FAULT_OTHER_CODE,     /* answers with another command's code */
    VM_FAULT_BAD_SIGNATURE,  /* identifies itself with the wrong signature */
    VM_FAULT_LATE,           /* answers only after the reader gave up */
    VM_FAULT_FAIL_WRITE,     /* the platform refuses writes */
    VM_FAULT_FAIL_READ,      /* the platform fails reads */
    VM_FAULT_FAIL_OPEN_WRITE,/* opening for writing fails */
    VM_FAULT_FAIL_OPEN_READ, /* opening for reading fails */
    VM_FAULT_COUNT,          /* the faults above: those of one connection's
                                exchanges, which the model and fuzz tests draw */
    VM_FAULT_DENY = VM_FAULT_COUNT, /* the system refuses this user every open */
    VM_FAULT_EXCLUSIVE,      /* another program holds the module exclusively */
    VM_FAULT_NAMES           /* every fault the state file names */
} vm_fault;

/* What the faults do to a HID relay board's feature reports: silent, a
 * set-feature and a get-feature time out (nothing changes); late, a
 * set-feature switches but times out, a get-feature times out; garbage, a
 * get-feature gives noise (a set-feature still switches); fail-write, a
 * set-feature fails; fail-read, a get-feature fails; fail-open-write and
 * fail-open-read, opening for feature reports fails; deny and exclusive as
 * for the module. other-code and bad-signature change nothing. */

typedef struct vm_module {
    unsigned char plugged;
    unsigned char relay[VM_RELAYS_MAX]; /* relay n's state at [n - 1]: 0 off, 1 on */
    unsigned char version;
    unsigned char serial[VM_SERIAL_MAX];
    unsigned char serial_length; /* bytes of serial[] in use */
    int serial_count;            /* count byte to send; -1: serial_length */
    vm_fault fault;
    uint32_t others;
    uint32_t generation;
    uint32_t noise;              /* state of the garbage generator */
    vm_kind kind;
    unsigned char relays;        /* relays the board has: 2 for the module;
                                    1, 2, 4 or 8 for a HID relay board */
    unsigned char product_set;   /* 1: product[] overrides the kind's own */
    unsigned char product_length;
    char product[VM_PRODUCT_MAX];
} vm_module;

/* A module as it comes out of the box: plugged, relays off, version 1,
 * serial "VM-0001", no fault, the module's kind. */
void vm_module_default(vm_module *m);

/* Set the serial number from text (cut to 62 bytes); count back to auto. */
void vm_module_set_serial(vm_module *m, const char *text);

/* Make @p m a board of @p kind with @p relays relays (the module: 2, and 0
 * means 2; a HID relay board: 1, 2, 4 or 8, and 0 means 8). Relays beyond
 * the count are switched off. Returns 0, changing nothing, when the count is
 * not one the kind has. The serial number is left as it is. */
int vm_module_set_kind(vm_module *m, vm_kind kind, unsigned relays);

/* Override the product string (cut to VM_PRODUCT_MAX bytes); NULL goes back
 * to the kind's own. */
void vm_module_set_product(vm_module *m, const char *text);

/* The product string the board reports, NUL-terminated within @p size bytes
 * (cut short to fit). A HID relay board's own is "USBRelay<relays>"; the
 * module reports none unless one is set. Returns 1 when it has one. */
int vm_module_product(const vm_module *m, char *buffer, size_t size);

/* The module's answer to one 65-byte request (byte 0 the report ID).
 * Returns 1 and fills @p reply (65 bytes, report ID 0 first) when the module
 * answers; 0 when it stays silent (a HID relay board never answers these).
 * Switching a relay changes @p m. Faults of the transport (late, fail-*,
 * deny, exclusive) are not handled here. */
int vm_module_answer(vm_module *m, const unsigned char *request, unsigned char *reply);

/* What a board does with a feature report. */
typedef enum vm_feature_result {
    VM_FEATURE_OK,      /* taken (set) or filled in (get) */
    VM_FEATURE_SILENT,  /* no answer: the transfer times out */
    VM_FEATURE_REFUSED  /* the board stalls it: not a feature-report board,
                           a report ID other than 0, or a length it has not */
} vm_feature_result;

/* A set-feature report reaching a HID relay board: @p length bytes, report ID
 * (0) first, then the command: 0xFF n relay n on, 0xFD n relay n off, 0xFE
 * every relay on, 0xFC every relay off. A relay the board does not have and
 * a command it does not know change nothing, as on the boards. @p length is
 * 2 to VM_FEATURE_SIZE. The faults silent and late are handled here (late
 * switches, then times out); the transport's (fail-*, deny, exclusive) are
 * not. */
vm_feature_result vm_feature_set(vm_module *m, const unsigned char *report, size_t length);

/* A get-feature report asked of a HID relay board: report ID 0 in
 * @p report[0], at least VM_FEATURE_SIZE bytes in @p length. Fills
 * VM_FEATURE_SIZE bytes: the ID, the serial number's first 5 bytes (zero
 * where shorter), two zero bytes, and the relays' bit mask (bit n-1 relay n)
 * last. The faults silent, late and garbage are handled here. */
vm_feature_result vm_feature_get(vm_module *m, unsigned char *report, size_t length);

/* Fault and kind names as in the state file, and back; -1 for an unknown
 * name. */
const char *vm_fault_name(vm_fault fault);
int vm_fault_from_name(const char *name);
const char *vm_kind_name(vm_kind kind);
int vm_kind_from_name(const char *name);

#ifdef __cplusplus
}
#endif

/* The state file's functions, where the programs written before the split
 * found them. */
#include "virtual_state_file.h"

#endif
