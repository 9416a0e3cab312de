/*
 * virtual_module.h - a simulated relay module.
 *
 * The module's answering logic and its state, free of any transport. The
 * virtual backend (backend_virtual.cpp) puts it behind the device seam; the
 * same logic can sit behind any other transport that needs a module (the uhid
 * emulator in tests/guest/uhid-module does).
 *
 * The state can also live in a small text file, so that separate programs
 * share one machine with one or more modules: one run switches a relay and
 * the next reads it, and a test tool unplugs a module or sets a fault while a
 * program uses it. The file is re-read at every device operation.
 *
 * Format: one "key=value" per line; a missing key keeps its default, unknown
 * keys and lines starting with '#' are ignored. The keys at the top of the
 * file belong to the first module; each further module starts with a line
 * "[module]" and has the same keys. A file without "[module]" lines (every
 * file written before there could be several modules) is a machine with one
 * module. A module's keys:
 *
 *   plugged=1           1 attached, 0 unplugged                      (1)
 *   relay1=0            relay 1 state, 0 off, 1 on                    (0)
 *   relay2=0            relay 2 state                                 (0)
 *   version=1           firmware version, 0..255                      (1)
 *   serial=VM-0001      serial number, up to 62 bytes: the rest of the line
 *                       up to its end (a CR before the LF is not part of it)
 *                                                   (VM-0001, VM-0002, ... by id)
 *   serial-count=7      the count byte sent; defaults to the serial's length,
 *                       may claim more than the 62 bytes a reply carries
 *   fault=none          none | silent | garbage | other-code | bad-signature |
 *                       late | fail-write | fail-read | fail-open-write |
 *                       fail-open-read | deny | exclusive            (none)
 *   others=0            further HID interfaces listed before the modules;
 *                       read from the first module only               (0)
 *   generation=0        raised at every plug: channels opened before an
 *                       unplug stay dead after the replug                (0)
 *   id=1                the module's number in its device path: "vm:module"
 *                       for 1, "vm:module/N" for N; stays with the module when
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
 * concurrent programs never lose each other's changes. Each module's exchange
 * lock is the lock file "<state file>.module<id>.lock"; the bytes its holders
 * share (the device seam's prl_lock_shared) are the lock file's content.
 *
 * Where the file lives: the path in the environment variable
 * PURLANE_VIRTUAL_MODULE; without it, purlane-virtual-module.txt in the
 * temporary folder (%TEMP% on Windows, $TMPDIR or /tmp elsewhere).
 */
#ifndef PURLANE_VIRTUAL_MODULE_H
#define PURLANE_VIRTUAL_MODULE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VM_REPORT_SIZE 65
#define VM_SERIAL_MAX 62
/* Input reports a module keeps for its readers: a reader that falls further
 * behind loses the oldest, as a full HID input queue does. */
#define VM_KEPT_REPORTS 8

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

typedef struct vm_module {
    unsigned char plugged;
    unsigned char relay[2];
    unsigned char version;
    unsigned char serial[VM_SERIAL_MAX];
    unsigned char serial_length; /* bytes of serial[] in use */
    int serial_count;            /* count byte to send; -1: serial_length */
    vm_fault fault;
    uint32_t others;
    uint32_t generation;
    uint32_t noise;              /* state of the garbage generator */
} vm_module;

/* A module as it comes out of the box: plugged, relays off, version 1,
 * serial "VM-0001", no fault. */
void vm_module_default(vm_module *m);

/* Set the serial number from text (cut to 62 bytes); count back to auto. */
void vm_module_set_serial(vm_module *m, const char *text);

/* The module's answer to one 65-byte request (byte 0 the report ID).
 * Returns 1 and fills @p reply (65 bytes, report ID 0 first) when the module
 * answers; 0 when it stays silent. Switching a relay changes @p m. Faults of
 * the transport (late, fail-*, deny, exclusive) are not handled here. */
int vm_module_answer(vm_module *m, const unsigned char *request, unsigned char *reply);

/* Fault names as in the file, and back; -1 for an unknown name. */
const char *vm_fault_name(vm_fault fault);
int vm_fault_from_name(const char *name);

/* The state file. vm_file_path gives the path in use (see above).
 * vm_file_load fills @p m with the file's first module, starting from the
 * defaults (a missing file is a module out of the box) and returns 1, or 0
 * when the file exists but cannot be read. vm_file_save replaces the first
 * module's settings in the file, keeping every other module and the input
 * reports, and replaces the file in one step; returns 1 on success. Both
 * hold the file's lock while they work. */
const char *vm_file_path(void);
int vm_file_load(const char *path, vm_module *m);
int vm_file_save(const char *path, const vm_module *m);

#ifdef __cplusplus
}
#endif

#endif
