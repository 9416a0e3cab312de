/*
 * virtual_module.h - a simulated relay module.
 *
 * The module's answering logic and its state, free of any transport. The
 * virtual backend (backend_virtual.c) puts it behind the device seam; the
 * same logic can sit behind any other transport that needs a module.
 *
 * The state can also live in a small text file, so that separate programs
 * share one module: one run switches a relay and the next reads it, and a
 * test tool unplugs it or sets a fault while a program uses it. The file is
 * re-read at every device operation. Format: one "key=value" per line, in any
 * order; a missing key keeps its default, unknown keys are ignored:
 *
 *   plugged=1           1 attached, 0 unplugged                      (1)
 *   relay1=0            relay 1 state, 0 off, 1 on                    (0)
 *   relay2=0            relay 2 state                                 (0)
 *   version=1           firmware version, 0..255                      (1)
 *   serial=VM-0001      serial number, up to 62 characters      (VM-0001)
 *   serial-count=7      the count byte sent; defaults to the serial's length,
 *                       may claim more than the 62 bytes a reply carries
 *   fault=none          none | silent | garbage | other-code | bad-signature |
 *                       late | fail-write | fail-read | fail-open-write |
 *                       fail-open-read                             (none)
 *   others=0            further HID interfaces listed before the module (0)
 *   generation=0        raised at every plug: channels opened before an
 *                       unplug stay dead after the replug                (0)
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
    VM_FAULT_COUNT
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
 * the transport (late, fail-*) are not handled here. */
int vm_module_answer(vm_module *m, const unsigned char *request, unsigned char *reply);

/* Fault names as in the file, and back; -1 for an unknown name. */
const char *vm_fault_name(vm_fault fault);
int vm_fault_from_name(const char *name);

/* The state file. vm_file_path gives the path in use (see above).
 * vm_file_load fills @p m from the file, starting from the defaults (a
 * missing file is a module out of the box) and returns 1, or 0 when the file
 * exists but cannot be read. vm_file_save writes the whole state and replaces
 * the file in one step; returns 1 on success. */
const char *vm_file_path(void);
int vm_file_load(const char *path, vm_module *m);
int vm_file_save(const char *path, const vm_module *m);

#ifdef __cplusplus
}
#endif

#endif
