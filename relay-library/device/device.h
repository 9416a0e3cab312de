/*
 * device.h - the seam between the library and the platform.
 *
 * Everything the library needs of the operating system passes through these
 * functions; everything above them (connection state, reports, discovery) is
 * platform-free. Each build of the library links exactly one backend:
 *
 *   backend_win32.cpp    SetupAPI and kernel32 (Windows)
 *   backend_hidapi.cpp   hidapi, hidraw flavour (Linux; builds on macOS)
 *   virtual_backend.cpp  the virtual boards, simulated devices for tests/demos
 *
 * The questions mirror the Windows device services: a list of the present HID
 * interfaces, walked by index; for each index the interface record and the
 * record of the device that owns it; the device's hardware-ID property; the
 * interface's detail block, whose device path is opened twice (a module: for
 * writing and for reading) or once (a board switched by feature reports).
 * Backends for other platforms answer the same questions in the same form.
 *
 * Lists and channels are used by one thread at a time; separate lists and
 * channels may be used on separate threads at once.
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

/** What a channel is opened for: output reports, input reports, or feature
 *  reports (both ways, through control transfers). */
typedef enum prl_access { PRL_ACCESS_WRITE, PRL_ACCESS_READ, PRL_ACCESS_FEATURE } prl_access;

typedef enum prl_io_result {
    PRL_IO_OK,      /* the whole report went out / came in */
    PRL_IO_FAILED,  /* the platform refused */
    PRL_IO_TIMEOUT, /* nothing happened within PRL_IO_TIMEOUT_MS */
    PRL_IO_GONE     /* the device is no longer there */
} prl_io_result;

/** Why an open failed. */
typedef enum prl_open_error {
    PRL_OPEN_OK,
    PRL_OPEN_NOT_FOUND,  /* nothing at that path (any more) */
    PRL_OPEN_PERMISSION, /* the system does not let this user open it */
    PRL_OPEN_BUSY,       /* another program holds it exclusively */
    PRL_OPEN_FAILED      /* any other refusal */
} prl_open_error;

/** The exchange lock of one module: held by whoever, in any thread or
 *  process, is between writing a request and reading its reply, so that
 *  exchanges with one module never overlap. */
typedef struct prl_lock_s *prl_lock;

/** A few bytes that every holder of one module's lock shares, in every
 *  process: read and written only while holding the lock. A holder's changes
 *  reach the others through prl_dev_lock_publish. */
typedef struct prl_lock_shared {
    uint32_t exchanges;  /* raised by whoever takes the lock */
    uint32_t outstanding; /* requests whose reply is still to come, kept by
                             the library core; PRL_OUTSTANDING_UNKNOWN when
                             the backend cannot know them */
} prl_lock_shared;

/** What prl_dev_lock_shared holds in outstanding when the bytes the holders
 *  share cannot be had (their store is missing, foreign or damaged): any
 *  reply may still be on its way, so every exchange first catches up. */
#define PRL_OUTSTANDING_UNKNOWN 0xFFFFFFFFu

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

/** The product string of interface @p index's device, UTF-8 (a character
 *  outside ASCII may be replaced), NUL-terminated within @p size bytes and
 *  cut short to fit. Returns 1 when the device has one, 0 when it has none
 *  or it cannot be had. Asked only of devices whose hardware ID names a
 *  kind that is told apart by its product string. */
int prl_dev_product_string(prl_dev_list *list, uint32_t index, char *buffer, uint32_t size);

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

/** Open a device path for writing or for reading; NULL when it fails, and
 *  then *@p why (when not NULL) tells why. */
prl_channel prl_dev_open_reason(const char *path, prl_access access, prl_open_error *why);

/** Open a device path for writing or for reading; NULL when it fails. */
static inline prl_channel prl_dev_open(const char *path, prl_access access)
{
    return prl_dev_open_reason(path, access, NULL);
}

/** Write one report (PRL_REPORT_SIZE bytes, byte 0 the report ID). */
prl_io_result prl_dev_write(prl_channel channel, const unsigned char *report);

/** Read the next input report into @p report (PRL_REPORT_SIZE bytes, report
 *  ID first), waiting at most PRL_IO_TIMEOUT_MS. On failure or timeout the
 *  buffer is left untouched. */
prl_io_result prl_dev_read(prl_channel channel, unsigned char *report);

/** Send a feature report on a channel opened for PRL_ACCESS_FEATURE:
 *  @p length bytes, byte 0 the report ID (0 for a device without report
 *  IDs). Bounded like a write. */
prl_io_result prl_dev_set_feature(prl_channel channel, const unsigned char *report, size_t length);

/** Get feature report @p report[0] into @p report (@p length bytes, the
 *  report ID first) on a channel opened for PRL_ACCESS_FEATURE. Bounded like
 *  a read; on failure the buffer's bytes after the ID are unspecified. */
prl_io_result prl_dev_get_feature(prl_channel channel, unsigned char *report, size_t length);

/** Throw away the input reports already queued on @p channel. Used before a
 *  request when the channel's previous read timed out, so that a late reply
 *  is not taken for the next one. Bounded: never waits, never spins. */
void prl_dev_discard_input(prl_channel channel);

/** Close an open channel. */
void prl_dev_close(prl_channel channel);

/** The exchange lock of the module at @p path; NULL when the platform has
 *  none for it (exchanges then go unlocked). A lock the platform has but
 *  this program may not use (on Windows: an object of its name that refuses
 *  this program) is still returned, and every take of it times out: the
 *  module reads as busy, never as unlocked. Opening takes no lock. */
prl_lock prl_dev_lock_open(const char *path);

/** prl_dev_lock_open for the six functions' one process-wide connection: the
 *  object lives in static storage, so that no heap block stays allocated
 *  while they are connected. When that storage is taken (its object was not
 *  closed), the object comes from the heap as with prl_dev_lock_open.
 *  prl_dev_lock_close releases either. */
prl_lock prl_dev_lock_open_process(const char *path);

/** Take the lock, waiting at most @p timeout_ms: PRL_IO_OK when taken,
 *  PRL_IO_TIMEOUT when someone else kept it, PRL_IO_GONE when the module the
 *  lock was opened on is no longer there (plugged in anew counts as gone),
 *  PRL_IO_FAILED otherwise. Waiters get their turn in the order they came,
 *  near enough that one waits at most a few exchanges behind a busy holder.
 *  Holders in other processes that end release it. */
prl_io_result prl_dev_lock_take(prl_lock lock, unsigned timeout_ms);

/** The shared bytes of a lock that is held; NULL when the backend keeps
 *  none (each handle then keeps its own). They start all zero. On Linux they
 *  start from zero again when the module is plugged in anew; on Windows they
 *  live as long as any program keeps the module's lock open, across a
 *  replug too (what they say outstanding then costs one catch-up). */
prl_lock_shared *prl_dev_lock_shared(prl_lock lock);

/** Make the holder's changes to the shared bytes reach every other holder
 *  before anything is sent, so that a holder that dies right after leaves
 *  them behind. Does nothing when the lock is not held. */
void prl_dev_lock_publish(prl_lock lock);

/** Give back a lock that prl_dev_lock_take took; the shared bytes as the
 *  holder left them reach the others. */
void prl_dev_lock_give(prl_lock lock);

/** Release the lock object (given back first if held). */
void prl_dev_lock_close(prl_lock lock);

#ifdef __cplusplus
}
#endif

#endif /* PURLANE_DEVICE_H */
