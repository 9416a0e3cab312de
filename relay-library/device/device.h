/*
 * device.h - the seam between the library and the platform.
 *
 * Everything the library needs of the operating system passes through these
 * functions; everything above them (connection state, reports, discovery) is
 * platform-free. Each build of the library links exactly one backend:
 *
 *   backend_win32.c    SetupAPI and kernel32 (Windows)
 *   backend_hidapi.c   hidapi, hidraw flavour (Linux; builds on macOS)
 *   backend_virtual.c  the virtual module, a simulated device for tests/demos
 *
 * The questions mirror the Windows device services: a list of the present HID
 * interfaces, walked by index; for each index the interface record and the
 * record of the device that owns it; the device's hardware-ID property; the
 * interface's detail block, whose device path is opened twice. Backends for
 * other platforms answer the same questions in the same form.
 *
 * Not thread-safe, like the library above it.
 */
#ifndef PURLANE_DEVICE_H
#define PURLANE_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Bytes in one report buffer: report ID (byte 0) and the 64-byte report. */
#define PRL_REPORT_SIZE 65

/** An open channel to a device; NULL is "none". Owned by the library until it
 *  hands it back to prl_dev_close. */
typedef struct prl_channel_s *prl_channel;

/** A list of present HID interfaces, and the records that name one interface
 *  and its device. The backend owns the records; they live inside the list
 *  and stay valid until the list is destroyed. */
typedef struct prl_dev_list_s prl_dev_list;
typedef struct prl_dev_interface_s prl_dev_interface;
typedef struct prl_dev_record_s prl_dev_record;

typedef enum prl_enum_result {
    PRL_ENUM_FOUND,   /* interface i exists; *out names it */
    PRL_ENUM_NO_MORE, /* the platform says there is no interface i */
    PRL_ENUM_FAILED   /* the platform failed in another way */
} prl_enum_result;

typedef enum prl_access { PRL_ACCESS_WRITE, PRL_ACCESS_READ } prl_access;

typedef enum prl_io_result {
    PRL_IO_OK,      /* the whole report went out / came in */
    PRL_IO_FAILED,  /* the platform refused or the device is gone */
    PRL_IO_TIMEOUT  /* nothing happened within PRL_IO_TIMEOUT_MS */
} prl_io_result;

/** Bound of one write and of one read, in milliseconds. */
#define PRL_IO_TIMEOUT_MS 1000

/** List the present HID interfaces. NULL: the platform supplied no list. */
prl_dev_list *prl_dev_get_list(void);

/** Ask for interface @p index. The call's own result decides FOUND; only a
 *  failed call is told apart as NO_MORE or FAILED. */
prl_enum_result prl_dev_enum_interface(prl_dev_list *list, uint32_t index,
                                       prl_dev_interface **out);

/** The record of the device that owns interface @p index. Never NULL. */
prl_dev_record *prl_dev_enum_device(prl_dev_list *list, uint32_t index);

/** Length in bytes of the device's hardware-ID property (a list of
 *  NUL-terminated strings); 0 when the device reports none. */
uint32_t prl_dev_hardware_id_length(prl_dev_list *list, prl_dev_record *device);

/** Read the hardware-ID property into @p buffer, passing @p length as its
 *  size. Returns 1 when the platform reports success, 0 otherwise. Writes at
 *  most @p length bytes. */
int prl_dev_read_hardware_id(prl_dev_list *list, prl_dev_record *device,
                             char *buffer, uint32_t length);

/** Size of the interface's detail block, as the platform reports it; 0 when
 *  the request fails or the size cannot hold the block's size field and a
 *  path of at least one character with its terminating NUL. */
uint32_t prl_dev_detail_size(prl_dev_list *list, prl_dev_interface *iface);

/** Fill @p block (of @p size bytes, from prl_dev_detail_size) with the
 *  interface's detail and return the device path inside it, NUL-terminated
 *  within the block; NULL when the request fails. */
const char *prl_dev_fetch_detail(prl_dev_list *list, prl_dev_interface *iface,
                                 void *block, uint32_t size);

/** Release the list and every record in it. */
void prl_dev_destroy_list(prl_dev_list *list);

/** Open a device path for writing or for reading; NULL when it fails. */
prl_channel prl_dev_open(const char *path, prl_access access);

/** Write one report (PRL_REPORT_SIZE bytes, byte 0 the report ID). */
prl_io_result prl_dev_write(prl_channel channel, const unsigned char *report);

/** Read the next input report into @p report (PRL_REPORT_SIZE bytes, report
 *  ID first), waiting at most PRL_IO_TIMEOUT_MS. On failure or timeout the
 *  buffer is left untouched. */
prl_io_result prl_dev_read(prl_channel channel, unsigned char *report);

/** Throw away the input reports already queued on @p channel. Used before a
 *  request when the channel's previous read timed out, so that a late reply
 *  is not taken for the next one. Bounded: never waits, never spins. */
void prl_dev_discard_input(prl_channel channel);

/** Close an open channel. */
void prl_dev_close(prl_channel channel);

#ifdef __cplusplus
}
#endif

#endif /* PURLANE_DEVICE_H */
