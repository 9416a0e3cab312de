/*
 * virtual_backend.h - scripting the virtual module behind the device seam.
 *
 * The virtual backend answers the seam's questions from a simulated machine:
 * a list of HID interfaces that ends with the module (and, if scripted,
 * further interfaces around it), channels that carry reports to and from it,
 * and a record of everything the library did, so tests can check it.
 *
 * Two modes. File mode (the default, used by the PurlaneVirtual build of the
 * library): the module's state lives in the state file described in
 * virtual_module.h, re-read and written back at every operation. Memory mode
 * (tests): vm_reset() switches to it and everything lives in this process.
 */
#ifndef PURLANE_VIRTUAL_BACKEND_H
#define PURLANE_VIRTUAL_BACKEND_H

#include <stdint.h>

#include "virtual_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of a scripted interface. */
#define VM_IF_PROPERTY_FAILS 0x01 /* reading its hardware ID fails */
#define VM_IF_DETAIL_FAILS 0x02   /* fetching its detail fails */
#define VM_IF_DETAIL_TINY 0x04    /* its detail size is too small for a path */
#define VM_IF_OPEN_FAILS 0x08     /* opening its path fails */
#define VM_IF_ENUM_FAILS 0x10     /* asking for this interface fails */

/* What the library did, counted since vm_reset(). */
typedef struct vm_record {
    unsigned lists, list_releases;
    unsigned enum_calls, property_length_calls, property_reads;
    unsigned detail_fetches;
    unsigned write_opens, read_opens, closes;
    unsigned writes, reads, discards, discarded_reports;
    unsigned bad_channel_uses; /* close or I/O on a channel that is not open */
    unsigned open_channels;
    unsigned char last_request[VM_REPORT_SIZE];
    int last_open_module;      /* module behind the last open, -1 none */
} vm_record;

/* Memory mode with one default module plugged in, no further interfaces, no
 * open channels, and a fresh record. */
void vm_reset(void);

/* Module 0 is the one the default list ends with; module 1 exists for
 * scripted lists with two modules. Changes take effect at once. */
vm_module *vm_device(int index);

/* Replace the list with scripted interfaces (call vm_script_begin, then one
 * vm_script_* per interface in list order). A module interface lists only
 * while that module is plugged. */
void vm_script_begin(void);
void vm_script_interface(const char *property, uint32_t length, unsigned flags);
void vm_script_module(int index, unsigned flags);
/* The platform supplies no list at all. */
void vm_script_no_list(void);

/* Put an input report in the read queues of module 0's open read channels,
 * as if it had arrived before the next request. */
void vm_queue_input(const unsigned char *report);

/* The record of what the library did. */
const vm_record *vm_get_record(void);

/* File mode with the given state file (NULL: the default path). */
void vm_use_file(const char *path);

#ifdef __cplusplus
}
#endif

#endif
