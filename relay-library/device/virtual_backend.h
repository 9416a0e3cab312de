/*
 * virtual_backend.h - scripting the virtual boards behind the device seam.
 *
 * The virtual backend answers the seam's questions from a simulated machine:
 * a list of HID interfaces that ends with the boards (or a scripted list),
 * channels that carry reports to and from them, an exchange lock per board,
 * and a record of everything the library did, so tests can check it.
 *
 * Boards of both kinds (virtual_module.h) are listed, each with the hardware
 * IDs of its kind (04D8:003F or 16C0:05DF) and its product string. A module
 * takes requests on write channels and answers on read channels; a HID relay
 * board takes feature reports on feature channels (prl_dev_set_feature,
 * prl_dev_get_feature), refuses writes and never sends input reports. A
 * module refuses feature reports.
 *
 * Two modes. File mode (the default, used by the PurlaneVirtual build of the
 * library): the boards' state lives in the state file described in
 * virtual_state_file.h, re-read and written back at every operation under the
 * file's lock; every open read channel, in any process, gets every input
 * report its module sends, and each module's exchange lock is a lock file.
 * Memory mode (tests): vm_reset() switches to it and everything lives in
 * this process; the exchange locks work between threads.
 *
 * Device paths: "vm:module" (module 1 of the file, module 0 in memory),
 * "vm:module/N" (the module numbered N; module N-1 in memory),
 * "vm:entry/N" (entry N of a scripted list), "vm:other/N" (another HID
 * interface). Opening a module whose path
 * names no plugged module fails with PRL_OPEN_NOT_FOUND; the faults deny and
 * exclusive give PRL_OPEN_PERMISSION and PRL_OPEN_BUSY, the fail-open faults
 * and VM_IF_OPEN_FAILS PRL_OPEN_FAILED. I/O on a channel whose module was
 * unplugged (or replugged since the open) gives PRL_IO_GONE.
 *
 * Nothing here sleeps but a lock take that waits for another holder: a read
 * with nothing to deliver times out at once, standing for a read that waited
 * out its bound.
 */
#ifndef PURLANE_VIRTUAL_BACKEND_H
#define PURLANE_VIRTUAL_BACKEND_H

#include <stdint.h>

#include "virtual_module.h"
#include "virtual_state_file.h"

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
    /* exchange locks (prl_dev_lock_*) */
    unsigned open_locks;       /* lock objects open now */
    unsigned lock_takes;       /* takes that got the lock */
    unsigned lock_timeouts;    /* takes that gave up: someone else kept it */
    unsigned lock_gives;       /* locks given back (also by a close) */
    unsigned last_lock_wait_ms;/* the longest wait the last take allowed */
    /* feature reports and product strings */
    unsigned feature_opens, set_features, get_features, product_reads;
    unsigned char last_feature[VM_FEATURE_SIZE]; /* the last set-feature report */
} vm_record;

/* Memory mode with one default module plugged in, no further interfaces, no
 * open channels, no lock held, and a fresh record. */
void vm_reset(void);

/* Memory mode holds VM_MEMORY_MODULES modules; module i has the serial number
 * "VM-000<i+1>" and the device path vm_device_path(i): "vm:module" for
 * module 0, "vm:module/<i+1>" for the others, whether plugged or not. A test
 * makes one a HID relay board with vm_module_set_kind on vm_device(i). */
#define VM_MEMORY_MODULES 128

/* Module @p index (0 to VM_MEMORY_MODULES - 1; any other index gives module
 * 0). Module 0 is the one the default list ends with; scripted lists may
 * name any. Changes take effect at once. */
vm_module *vm_device(int index);

/* The default list holds modules 0 to @p count - 1 (1 to VM_MEMORY_MODULES;
 * 1 after vm_reset), each while it is plugged, after the `others` interfaces
 * of module 0. */
void vm_set_modules(int count);

/* The device path of memory-mode module @p index; NULL when out of range. */
const char *vm_device_path(int index);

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

/* Memory mode: module @p index sends @p report when the next request reaches
 * it, ahead of its answer to that request (a reply to an earlier request
 * that arrives that late). */
void vm_deliver_on_next_write(int index, const unsigned char *report);

/* Make the exchange lock of module @p index look held by someone else
 * (@p held non-zero) or free again. Memory mode: a take then gives up at
 * once with PRL_IO_TIMEOUT, standing for a wait that ran out. File mode
 * (index = the module's position in the file): this process takes the
 * module's lock file, so that every lock object, here or in another process,
 * waits its bound out. Returns 1 when done, 0 when the module does not exist
 * or the lock file could not be taken within 1 second. */
int vm_hold_lock(int index, int held);

/* The record of what the library did. */
const vm_record *vm_get_record(void);

/* File mode with the given state file (NULL: the default path, looked up at
 * every operation). The path is copied. */
void vm_use_file(const char *path);

#ifdef __cplusplus
}
#endif

#endif
