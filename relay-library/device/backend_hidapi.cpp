/*
 * backend_hidapi.cpp - the device seam on hidapi (Linux hidraw; builds on macOS).
 *
 * Discovery: hid_enumerate(0, 0) lists every present HID device; each node
 * becomes one interface of the seam, in hidapi's order. The list copies what
 * the seam hands out (the path and a hardware-ID property built in the Windows
 * form from the vendor, product and release numbers), so hidapi's own list is
 * freed at once and the records stay valid until prl_dev_destroy_list.
 *
 * Channels: each prl_dev_open is one hid_open_path, so the write channel and
 * the read channel are two handles on the same path. On hidraw every open file
 * has its own input queue; replies are read from the read channel's queue.
 * A board switched by feature reports has one channel, for them.
 *
 * Product strings come with the enumeration (hidapi reads them while it
 * lists, from sysfs on hidraw): the list keeps each device's, so asking for
 * one opens nothing.
 *
 * Reports: the module uses no numbered reports. Requests go out as all 65
 * bytes with byte 0 = 0, which hidapi passes to the driver as the report ID.
 * Input reports arrive without the report-ID byte (hidraw and macOS alike), so
 * a read asks for 64 bytes and puts the 0 back in front.
 *
 * Threads. hidapi keeps one process-wide error text, unlocked, that
 * hid_init, hid_exit, hid_enumerate, hid_open and hid_open_path free and
 * replace (hid_error(NULL) reads it). Invariant: every call of those goes
 * through HidapiGlobal, one mutex, so no two threads ever touch that text at
 * once. The device calls (hid_write, hid_read_timeout, hid_close) keep their
 * errors in the device's own record and are never serialised: reads on
 * different handles run at the same time, and no process-wide lock is held
 * across a read.
 *
 * Bounds. A read waits at most PRL_IO_TIMEOUT_MS; a poll interrupted by a
 * signal (hidapi then answers -1 with errno EINTR) is tried again with the
 * time that is left, never reported as a failure. A write has the same
 * bound, which hidraw cannot give: its write blocks inside the USB driver
 * until the transfer is done or the driver's own 5 s timeout, and neither
 * O_NONBLOCK nor poll(POLLOUT) changes that (hidraw is always "writable").
 * So each write channel has a writer thread of its own, started at open,
 * and the caller waits for it at most the bound. A feature report is one
 * control transfer made by an ioctl that blocks the same way (the USB
 * driver's own bound is 5 s), so a feature channel has such a thread too,
 * which carries its set-feature and get-feature requests. Invariant: a
 * channel has at most one request in the kernel at a time, in the order the
 * calls gave them; a request that ran out of time is PRL_IO_TIMEOUT with the
 * request possibly sent (it may still go out whole, never in part), and the
 * next request on the channel first waits, within its own bound, for that
 * one to end; if it does not, the next one sends nothing and times out too.
 * A get-feature's bytes reach the caller only when it ended within the
 * caller's bound; one that ended later is dropped. Closing the channel waits
 * for a request still in the kernel to end (the driver's bound), so no
 * thread outlives its channel.
 *
 * The command path (write, read, discard) uses only stack buffers and the
 * channel's own record; the list, hidapi's opens and the writer's start
 * allocate.
 */
#include "device.h"
#include "hidapi_ids.h"
#include "process_slot.h"

#include <hidapi/hidapi.h>

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

/* Bytes of an input report as hidapi delivers it: the report without its ID. */
#define INPUT_REPORT_BYTES (PRL_REPORT_SIZE - 1)

/* Leading size field of the detail block, in front of the path. */
#define DETAIL_SIZE_FIELD 4

/* Upper bound on the reports one discard throws away, so that a device that
 * keeps sending cannot hold the caller in the loop. */
#define DISCARD_MAX_REPORTS 64

struct prl_dev_interface_s {
    const char *path; /* inside the list's own storage; "" when hidapi gave none */
};

struct prl_dev_record_s {
    uint32_t length; /* bytes of hardware_id, closing NUL included; 0: none */
    char hardware_id[PRL_HIDAPI_HARDWARE_ID_MAX];
    /* The product string, non-ASCII characters as '?', cut short to fit;
     * has_product 0 when the device reported none. */
    unsigned char has_product;
    char product[PRL_HIDAPI_PRODUCT_MAX];
};

struct prl_dev_entry {
    prl_dev_interface iface;
    prl_dev_record device;
};

struct prl_dev_list_s {
    uint32_t count;
    /* Handed out for an index past the end: a device with no property. */
    prl_dev_record none;
    /* count entries, then the paths they point to, in one allocation. */
    struct prl_dev_entry entries[];
};

/* ---------------------------------------------------------------- helpers */

uint32_t prl_hidapi_format_hardware_id(char *out, size_t size,
                                       unsigned short vendor,
                                       unsigned short product,
                                       unsigned short release)
{
    char full[32];
    char brief[24];
    int full_len = snprintf(full, sizeof full, "HID\\VID_%04X&PID_%04X&REV_%04X",
                            (unsigned)vendor, (unsigned)product, (unsigned)release);
    int brief_len = snprintf(brief, sizeof brief, "HID\\VID_%04X&PID_%04X",
                             (unsigned)vendor, (unsigned)product);
    size_t total;

    if (out == NULL || full_len < 0 || brief_len < 0 ||
        (size_t)full_len >= sizeof full || (size_t)brief_len >= sizeof brief)
        return 0;
    total = (size_t)full_len + 1 + (size_t)brief_len + 1 + 1;
    if (size < total)
        return 0;
    memcpy(out, full, (size_t)full_len + 1);
    memcpy(out + full_len + 1, brief, (size_t)brief_len + 1);
    out[total - 1] = '\0';
    return (uint32_t)total;
}

prl_dev_list *prl_hidapi_build_list(const struct hid_device_info *devs)
{
    const struct hid_device_info *node;
    size_t count = 0;
    size_t path_bytes = 0;
    size_t entry_bytes;
    prl_dev_list *list;
    char *strings;
    size_t i;

    for (node = devs; node != NULL; node = node->next) {
        size_t len = node->path != NULL ? strlen(node->path) : 0;
        if (len >= SIZE_MAX / 2 || path_bytes > SIZE_MAX / 2)
            return NULL;
        path_bytes += len + 1;
        ++count;
    }
    if (count > UINT32_MAX)
        return NULL;
    entry_bytes = count * sizeof(struct prl_dev_entry);
    if (count != 0 && entry_bytes / count != sizeof(struct prl_dev_entry))
        return NULL;
    if (sizeof *list + entry_bytes > SIZE_MAX - path_bytes)
        return NULL;

    list = static_cast<prl_dev_list *>(malloc(sizeof *list + entry_bytes + path_bytes));
    if (list == NULL)
        return NULL;
    list->count = (uint32_t)count;
    list->none.length = 0;
    list->none.hardware_id[0] = '\0';
    list->none.has_product = 0;
    list->none.product[0] = '\0';

    strings = (char *)list + sizeof *list + entry_bytes;
    for (node = devs, i = 0; node != NULL; node = node->next, ++i) {
        struct prl_dev_entry *entry = &list->entries[i];
        size_t len = node->path != NULL ? strlen(node->path) : 0;

        if (len != 0)
            memcpy(strings, node->path, len);
        strings[len] = '\0';
        entry->iface.path = strings;
        strings += len + 1;

        entry->device.length = prl_hidapi_format_hardware_id(
            entry->device.hardware_id, sizeof entry->device.hardware_id,
            node->vendor_id, node->product_id, node->release_number);
        entry->device.has_product = node->product_string != NULL;
        size_t n = 0;
        for (const wchar_t *c = node->product_string; c != NULL && *c != L'\0' &&
                                                      n + 1 < sizeof entry->device.product;
             ++c)
            entry->device.product[n++] = *c > 0 && *c < 0x80 ? static_cast<char>(*c) : '?';
        entry->device.product[n] = '\0';
    }
    return list;
}

namespace {

/* The one mutex around hidapi's calls that touch its process-wide error
 * text (see the top of this file). */
std::mutex &HidapiGlobal()
{
    static std::mutex mutex;
    return mutex;
}

using Clock = std::chrono::steady_clock;

/* Milliseconds from now until @p deadline, rounded up; 0 once it passed. */
int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    return static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

/* hid_read_timeout, tried again while a signal interrupts its wait, within
 * @p milliseconds in all. */
int ReadWithin(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    int left = milliseconds;
    for (;;) {
        errno = 0;
        const int got = hid_read_timeout(dev, data, length, left);
        if (got >= 0 || errno != EINTR)
            return got;
        left = MillisecondsLeft(deadline);
    }
}

} // namespace

/* What a channel's thread carries to the kernel. */
enum class Request { Write, SetFeature, GetFeature };

/* A channel: hidapi's handle and, for a write or feature channel, its
 * thread with the one request it carries (see the top of this file). */
struct prl_channel_s {
    hid_device *dev = nullptr;
    prl_access access = PRL_ACCESS_READ;
    bool writer = false; /* a thread was started and is to be joined */
    pthread_t thread{};

    std::mutex mutex;
    std::condition_variable wake; /* to the writer: a request or the end */
    std::condition_variable done; /* to the caller: the request is out */
    bool pending = false;         /* a request waits for the writer */
    bool in_kernel = false;       /* the writer is inside hidapi's call */
    bool stop = false;
    int result = 0;               /* hidapi's answer to the last request */
    unsigned long long sent = 0;  /* requests the writer finished */
    Request kind = Request::Write;
    size_t length = 0;            /* bytes of report the request uses */
    unsigned char report[PRL_REPORT_SIZE] = {};

    ~prl_channel_s()
    {
        if (writer) {
            {
                std::lock_guard guard(mutex);
                stop = true;
            }
            wake.notify_one();
            pthread_join(thread, nullptr);
        }
        if (dev != nullptr)
            hid_close(dev);
    }

    static void *Run(void *self)
    {
        static_cast<prl_channel_s *>(self)->Serve();
        return nullptr;
    }

    void Serve()
    {
        std::unique_lock guard(mutex);
        for (;;) {
            wake.wait(guard, [this] { return pending || stop; });
            if (!pending)
                return;
            in_kernel = true;
            guard.unlock();
            int written = -1;
            do {
                errno = 0;
                switch (kind) {
                case Request::Write: written = hid_write(dev, report, length); break;
                case Request::SetFeature: written = hid_send_feature_report(dev, report, length); break;
                case Request::GetFeature: written = hid_get_feature_report(dev, report, length); break;
                }
            } while (written < 0 && errno == EINTR); /* nothing went out */
            guard.lock();
            result = written;
            pending = false;
            in_kernel = false;
            ++sent;
            done.notify_all();
        }
    }

    /* Start the writer; false when the system refused a thread. */
    bool StartWriter()
    {
        /* The writer takes no signal: the program's handlers run on its
         * own threads, and hid_write is never cut short. */
        sigset_t all, old;
        sigfillset(&all);
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0)
            return false;
        (void)pthread_attr_setstacksize(&attr, 64 * 1024);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        writer = pthread_create(&thread, &attr, &prl_channel_s::Run, this) == 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        pthread_attr_destroy(&attr);
        return writer;
    }

    /* Hand @p bytes bytes of @p data to the thread as a request of kind
     * @p what and wait for it within the bound; @p out (when not null)
     * receives the report as it came back, only when it came in time and
     * whole. */
    prl_io_result Run(Request what, const unsigned char *data, size_t bytes, unsigned char *out)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(PRL_IO_TIMEOUT_MS);
        std::unique_lock guard(mutex);
        /* The previous request ran out of time and is still on its way:
         * it goes first, or this one is not sent at all. */
        if (!done.wait_until(guard, deadline, [this] { return !pending && !in_kernel; }))
            return PRL_IO_TIMEOUT;
        memcpy(report, data, bytes);
        kind = what;
        length = bytes;
        pending = true;
        const unsigned long long mine = sent + 1;
        wake.notify_one();
        if (!done.wait_until(guard, deadline, [this, mine] { return sent >= mine; }))
            return PRL_IO_TIMEOUT; /* possibly sent: it may still go out whole */
        if (result < 0 || static_cast<size_t>(result) != bytes)
            return PRL_IO_FAILED;
        if (out != nullptr)
            memcpy(out, report, bytes);
        return PRL_IO_OK;
    }
};

static hid_device *device_of(prl_channel channel)
{
    return channel->dev;
}

/* ----------------------------------------------------------- the seam */

prl_dev_list *prl_dev_get_list(void)
{
    static std::once_flag once;
    static int init_result = -1;
    struct hid_device_info *devs;
    prl_dev_list *list;

    std::lock_guard guard(HidapiGlobal());
    std::call_once(once, [] { init_result = hid_init(); });
    if (init_result != 0)
        return NULL;
    /* hidapi answers NULL both for "no HID device" and for a failure inside
     * the enumeration, and tells them apart only by an error text. Once
     * hid_init has succeeded, NULL is taken as an empty list: the search then
     * ends at once with "no more", which is also the right outcome when the
     * platform could not look. */
    devs = hid_enumerate(0, 0);
    list = prl_hidapi_build_list(devs);
    hid_free_enumeration(devs);
    return list;
}

prl_enum_result prl_dev_enum_interface(prl_dev_list *list, uint32_t index,
                                       prl_dev_interface **out)
{
    if (list == NULL || out == NULL)
        return PRL_ENUM_FAILED;
    if (index >= list->count)
        return PRL_ENUM_NO_MORE;
    *out = &list->entries[index].iface;
    return PRL_ENUM_FOUND;
}

prl_dev_record *prl_dev_enum_device(prl_dev_list *list, uint32_t index)
{
    static prl_dev_record no_list; /* zero: no hardware-ID property */

    if (list == NULL)
        return &no_list;
    if (index >= list->count)
        return &list->none;
    return &list->entries[index].device;
}

uint32_t prl_dev_hardware_id_length(prl_dev_list *list, prl_dev_record *device)
{
    (void)list;
    return device != NULL ? device->length : 0;
}

int prl_dev_read_hardware_id(prl_dev_list *list, prl_dev_record *device,
                             char *buffer, uint32_t length)
{
    uint32_t copied;

    (void)list;
    if (device == NULL || device->length == 0 || buffer == NULL)
        return 0;
    /* Copy what fits. Like the platform whose form this follows, a buffer too
     * small for the whole property is a failed read: the caller never takes a
     * cut-off list of IDs for a complete one. */
    copied = length < device->length ? length : device->length;
    memcpy(buffer, device->hardware_id, copied);
    return copied == device->length;
}

uint32_t prl_dev_detail_size(prl_dev_list *list, prl_dev_interface *iface)
{
    size_t len;

    (void)list;
    if (iface == NULL || iface->path == NULL)
        return 0;
    len = strlen(iface->path);
    if (len == 0 || len > UINT32_MAX - DETAIL_SIZE_FIELD - 1)
        return 0;
    return (uint32_t)(DETAIL_SIZE_FIELD + len + 1);
}

const char *prl_dev_fetch_detail(prl_dev_list *list, prl_dev_interface *iface,
                                 void *block, uint32_t size)
{
    uint32_t needed = prl_dev_detail_size(list, iface);
    char *path;

    if (needed == 0 || block == NULL || size < needed)
        return NULL;
    /* The block is the backend's own layout: a 4-byte size field holding the
     * bytes the detail takes, then the path. The caller hands the block over
     * uninitialised, so both are written here. */
    memcpy(block, &needed, sizeof needed);
    path = (char *)block + DETAIL_SIZE_FIELD;
    memcpy(path, iface->path, needed - DETAIL_SIZE_FIELD);
    return path;
}

int prl_dev_product_string(prl_dev_list *list, uint32_t index, char *buffer, uint32_t size)
{
    if (buffer == NULL || size == 0)
        return 0;
    buffer[0] = '\0';
    if (list == NULL || index >= list->count || !list->entries[index].device.has_product)
        return 0;
    const char *product = list->entries[index].device.product;
    const size_t n = strnlen(product, size - 1);
    memcpy(buffer, product, n);
    buffer[n] = '\0';
    return 1;
}

void prl_dev_destroy_list(prl_dev_list *list)
{
    free(list);
}

/* Why opening @p path failed, asked of the file system after the fact. */
static prl_open_error open_error(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return errno == EACCES ? PRL_OPEN_PERMISSION : PRL_OPEN_NOT_FOUND;
    if (access(path, R_OK | W_OK) != 0)
        return errno == EACCES || errno == EPERM || errno == EROFS ? PRL_OPEN_PERMISSION
                                                                    : PRL_OPEN_FAILED;
    return PRL_OPEN_FAILED;
}

prl_channel prl_dev_open_reason(const char *path, prl_access access, prl_open_error *why)
{
    /* hidapi opens read-write whatever the use; the two channels are two
     * handles, each with its own input queue, and only the write channel
     * has a writer. */
    if (why != NULL)
        *why = PRL_OPEN_OK;
    if (path == NULL || path[0] == '\0') {
        if (why != NULL)
            *why = PRL_OPEN_NOT_FOUND;
        return NULL;
    }
    auto channel = std::make_unique<prl_channel_s>();
    {
        std::lock_guard guard(HidapiGlobal());
        channel->dev = hid_open_path(path);
    }
    if (channel->dev == NULL) {
        if (why != NULL)
            *why = open_error(path);
        return NULL;
    }
    channel->access = access;
    if (access != PRL_ACCESS_READ && !channel->StartWriter()) {
        if (why != NULL)
            *why = PRL_OPEN_FAILED;
        return NULL;
    }
    return channel.release();
}

prl_io_result prl_dev_write(prl_channel channel, const unsigned char *report)
{
    /* All 65 bytes, report ID 0 first: hidapi hands them to the driver as
     * they are, and the driver sends the 64-byte report. Only a count of 65
     * says the whole report went out; anything else is a failure. A read
     * channel takes no requests, as on Windows. */
    if (channel == NULL || report == NULL || channel->access != PRL_ACCESS_WRITE)
        return PRL_IO_FAILED;
    return channel->Run(Request::Write, report, PRL_REPORT_SIZE, nullptr);
}

/* A feature report travels whole, report ID first, both ways: hidapi (on
 * hidraw, the kernel) answers a set or a get with the bytes it moved, the
 * ID included, and anything short of the whole report is a failure. Only a
 * channel opened for feature reports takes them. */
prl_io_result prl_dev_set_feature(prl_channel channel, const unsigned char *report, size_t length)
{
    if (channel == NULL || report == NULL || length == 0 || length > PRL_REPORT_SIZE ||
        channel->access != PRL_ACCESS_FEATURE)
        return PRL_IO_FAILED;
    return channel->Run(Request::SetFeature, report, length, nullptr);
}

prl_io_result prl_dev_get_feature(prl_channel channel, unsigned char *report, size_t length)
{
    if (channel == NULL || report == NULL || length == 0 || length > PRL_REPORT_SIZE ||
        channel->access != PRL_ACCESS_FEATURE)
        return PRL_IO_FAILED;
    return channel->Run(Request::GetFeature, report, length, report);
}

prl_io_result prl_dev_read(prl_channel channel, unsigned char *report)
{
    unsigned char local[PRL_REPORT_SIZE];
    int got;

    if (channel == NULL || report == NULL)
        return PRL_IO_FAILED;
    got = ReadWithin(device_of(channel), local + 1, INPUT_REPORT_BYTES, PRL_IO_TIMEOUT_MS);
    if (got == 0)
        return PRL_IO_TIMEOUT;
    if (got < 0)
        return PRL_IO_FAILED;
    /* The driver leaves out the report-ID byte of an unnumbered report; put
     * the 0 back so the caller sees the same layout it wrote. A shorter
     * report than 64 bytes is padded with zeros. */
    local[0] = 0;
    if (got < INPUT_REPORT_BYTES)
        memset(local + 1 + got, 0, (size_t)(INPUT_REPORT_BYTES - got));
    memcpy(report, local, PRL_REPORT_SIZE);
    return PRL_IO_OK;
}

void prl_dev_discard_input(prl_channel channel)
{
    unsigned char scratch[INPUT_REPORT_BYTES];
    int i;

    if (channel == NULL)
        return;
    /* A timeout of 0 takes what is queued and never waits; the count bounds
     * the loop against a device that never stops sending. */
    for (i = 0; i < DISCARD_MAX_REPORTS; ++i) {
        if (ReadWithin(device_of(channel), scratch, sizeof scratch, 0) <= 0)
            break;
    }
}

void prl_dev_close(prl_channel channel)
{
    std::unique_ptr<prl_channel_s> owned(channel);
}

/* ----------------------------------------------------------- the lock
 *
 * Invariant: only a program that can open the device node for writing (or
 * could, when the session's file was last shared as the node allows) can take
 * part in, or change, anything here; every program that can open the node
 * either shares the holders' record or is seen by them (a stranger); a store
 * that is missing, foreign or damaged never crashes a program and never
 * passes for a sound one.
 *
 * The lock lives in the node itself, as open-file-description byte-range
 * locks on a descriptor of the node opened for reading and writing (an
 * exclusive range lock needs a descriptor open for writing): byte 0 is the
 * turn, byte 1 the gate to it. A taker first holds the gate, then the turn,
 * and lets the gate go once it has the turn; a holder that comes back while
 * someone waits at the turn finds the gate held and lines up behind, so a
 * waiter waits at most one exchange behind a busy holder. A holder that dies
 * lets go of both. Locks on an inode speak only of that inode: a node made
 * anew (the module plugged in again) starts with none, and a lock object
 * opened on the old node says the module is gone.
 *
 * The bytes the holders share live in a session file, created by the first
 * holder when nobody holds the node open, in a directory of its own under
 * /dev/shm that others can pass through but not list, under a random name.
 * Both random numbers are published as shared range locks on the node, held
 * for as long as each lock object is open. The file can be opened by exactly
 * those that the node lets read and write it, as the node stood when the file
 * was last shared: its creator (who could open the node), the node's owner,
 * and the node's group, named users and groups and others, each only as far
 * as the node's access ACL (its mask applied) or, where there is no ACL, its
 * mode lets them open the node; the directory lets everyone pass through. A
 * user who cannot open the node cannot open the file either, whatever it
 * learns of its name. A lock object of the file's owner shares the file anew
 * from the node at its first turn after the node changed (its ctime moved:
 * logind gave the seat to another user, say) and when a stranger comes, so
 * that a newcomer joins when it next opens the module. A holder that cannot
 * open the file (a stranger) holds byte 2 for as long as it is open; while
 * anyone does, and whenever the file cannot be read as a sound record, the
 * holders' bytes are UNKNOWN for that turn: the core then catches up before
 * every exchange rather than guess. A holder that sees a stranger writes
 * UNKNOWN into the record, where it stays until a catch-up made with no
 * stranger present. What this leaves: a stranger whose whole life passes
 * while no holder of the file takes a turn leaves no trace in the record (its
 * replies reach the holders' channels unannounced). Strangers remain only
 * where the node changed after the session started and no lock object of the
 * file's owner has taken a turn since (none may be left: the session then
 * keeps its access until it ends), where /dev/shm takes no ACL (named users
 * and groups), or where the change fell in the clock tick of the last sharing
 * and no stranger has come yet; in the same window a user the node no longer
 * lets in may still open the file. The file is read and
 * written whole with pread and pwrite (no mapping: a truncated file cannot
 * fault a program). A session
 * ends with the last lock object on the node, which removes the file (when
 * the directory's owner lets it); one that ended with a program that exited
 * without closing is removed by its user's next session on the node. The next
 * one starts afresh, with nothing outstanding: a reply to
 * a request sent before a read channel was opened never reaches it. */

namespace {

/* Ranges of the node's locks. */
constexpr off_t kTurnByte = 0;
constexpr off_t kGateByte = 1;
constexpr off_t kStrangerByte = 2; /* held by each lock object that cannot use the file */
constexpr off_t kDirBase = off_t{1} << 56;  /* + the directory's number */
constexpr off_t kDirSpan = off_t{1} << 40;
constexpr off_t kFileBase = off_t{1} << 60; /* + the file's number */
constexpr off_t kFileSpan = off_t{1} << 60;

/* Waits between two tries of a lock someone else holds. */
constexpr auto kLockPoll = std::chrono::microseconds(200);

/* Waited for the turn at most, when a lock object closes and would tidy up. */
constexpr auto kTidyWait = std::chrono::milliseconds(50);

constexpr const char *kShm = "/dev/shm";

constexpr uint32_t kRecordMagic = 0x50524c31; /* "PRL1" */

struct Record {
    uint32_t magic;
    uint32_t check; /* the two words below, mixed: a torn or foreign record fails */
    prl_lock_shared shared;
};

uint32_t Check(const prl_lock_shared &s)
{
    return (s.exchanges * 0x9E3779B1u) ^ (s.outstanding + 0x7F4A7C15u) ^ kRecordMagic;
}

bool RangeLock(int fd, short type, off_t start, off_t length, bool wait = false)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

/* Offset of a lock someone else holds in [start, start + span), or -1. */
off_t Published(int fd, off_t start, off_t span)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = span;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK)
        return -1;
    return fl.l_start >= start && fl.l_start < start + span ? fl.l_start : -1;
}

uint64_t RandomBits(int bits)
{
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) != sizeof value) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        value = static_cast<uint64_t>(now) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(getpid());
    }
    return value & ((uint64_t{1} << bits) - 1);
}

struct SessionPaths {
    char dir[96];
    char file[128];
};

/* The directory's name starts with the node's identity, so that a holder
 * starting a session can clear the sessions of the same node that ended
 * without closing (a program that exits with the module open). */
int NodePrefix(char *out, size_t size, const struct stat &node)
{
    return snprintf(out, size, "purlane-%llx-%llx-", static_cast<unsigned long long>(node.st_rdev),
                    static_cast<unsigned long long>(node.st_ino));
}

SessionPaths PathsOf(const struct stat &node, uint64_t dir, uint64_t file)
{
    SessionPaths p;
    char prefix[64];
    NodePrefix(prefix, sizeof prefix, node);
    snprintf(p.dir, sizeof p.dir, "%s/%s%010llx", kShm, prefix, static_cast<unsigned long long>(dir));
    snprintf(p.file, sizeof p.file, "%s/%015llx", p.dir, static_cast<unsigned long long>(file));
    return p;
}

/* Remove the sessions of this node that this user left behind; called only
 * while no session is published on the node, so none of them is in use. */
void ClearEnded(const struct stat &node)
{
    char prefix[64];
    const int length = NodePrefix(prefix, sizeof prefix, node);
    DIR *shm = opendir(kShm);
    if (shm == nullptr || length <= 0)
        return;
    const int shm_fd = dirfd(shm);
    while (const struct dirent *e = readdir(shm)) {
        struct stat st;
        if (strncmp(e->d_name, prefix, static_cast<size_t>(length)) != 0 ||
            fstatat(shm_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        const int d = openat(shm_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (DIR *session = d >= 0 ? fdopendir(d) : nullptr) {
            while (const struct dirent *f = readdir(session))
                if (f->d_name[0] != '.')
                    unlinkat(d, f->d_name, 0);
            closedir(session);
        } else if (d >= 0) {
            close(d);
        }
        unlinkat(shm_fd, e->d_name, AT_REMOVEDIR);
    }
    closedir(shm);
}

bool SameNode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

bool SameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/* What libacl hands out: an ACL, or an entry's qualifier. */
struct AclFree {
    void operator()(void *object) const { acl_free(object); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;
using Qualifier = std::unique_ptr<void, AclFree>;

/* Whether @p perms hold reading and writing. */
bool ReadsAndWrites(acl_permset_t perms)
{
    return perms != nullptr && acl_get_perm(perms, ACL_READ) == 1 && acl_get_perm(perms, ACL_WRITE) == 1;
}

/* The rights of the first entry of @p acl tagged @p tag, or nullptr. */
acl_permset_t PermsOf(acl_t acl, acl_tag_t tag)
{
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t t;
        acl_permset_t perms;
        if (acl_get_tag_type(entry, &t) == 0 && t == tag && acl_get_permset(entry, &perms) == 0)
            return perms;
    }
    return nullptr;
}

/* Whether the principal of an entry of the node's ACL may open the node for
 * reading and writing: its own rights, limited by the mask for the named
 * entries and the owning group. */
bool OpensNode(acl_tag_t tag, acl_permset_t perms, acl_permset_t mask)
{
    const bool masked = tag == ACL_USER || tag == ACL_GROUP || tag == ACL_GROUP_OBJ;
    return ReadsAndWrites(perms) && (!masked || mask == nullptr || ReadsAndWrites(mask));
}

bool SetReadWrite(acl_entry_t entry, bool rw)
{
    acl_permset_t perms;
    return acl_get_permset(entry, &perms) == 0 && acl_clear_perms(perms) == 0 &&
           (!rw || (acl_add_perm(perms, ACL_READ) == 0 && acl_add_perm(perms, ACL_WRITE) == 0)) &&
           acl_set_permset(entry, perms) == 0;
}

/* The session file's ACL, made from the node's: reading and writing for its
 * owner (the creator, who could open the node), for the node's owner, and
 * for every named user and group, the owning group (when @p group: the file
 * has the node's group) and the others that the node lets open it; nothing
 * for anyone else. */
Acl FileAcl(acl_t node_acl, const struct stat &node, bool group)
{
    const acl_permset_t mask = PermsOf(node_acl, ACL_MASK);
    Acl acl(acl_dup(node_acl));
    if (!acl)
        return nullptr;
    bool node_owner_named = false;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t perms;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0)
            return nullptr;
        if (tag == ACL_MASK)
            continue; /* made anew below */
        const bool opens = OpensNode(tag, perms, mask);
        if (tag == ACL_USER) {
            const Qualifier uid(acl_get_qualifier(entry));
            node_owner_named = node_owner_named || (uid && *static_cast<const uid_t *>(uid.get()) == node.st_uid);
        }
        if (!SetReadWrite(entry, tag == ACL_USER_OBJ || (opens && (tag != ACL_GROUP_OBJ || group))))
            return nullptr;
    }
    /* The node's owner, when that is not the file's. */
    if (node.st_uid != geteuid() && !node_owner_named &&
        OpensNode(ACL_USER_OBJ, PermsOf(node_acl, ACL_USER_OBJ), mask)) {
        acl_t raw = acl.release();
        const bool added = acl_create_entry(&raw, &entry) == 0 && acl_set_tag_type(entry, ACL_USER) == 0 &&
                           acl_set_qualifier(entry, &node.st_uid) == 0 && SetReadWrite(entry, true);
        acl.reset(raw);
        if (!added)
            return nullptr;
    }
    acl_t raw = acl.release();
    const bool masked = acl_calc_mask(&raw) == 0;
    acl.reset(raw);
    return masked && acl_valid(acl.get()) == 0 ? std::move(acl) : nullptr;
}

/* Gives the session file to every principal that may open the node for
 * reading and writing, as the node's access ACL says: the owning group
 * through the file's group, everyone else through entries of their own.
 * Where the node keeps no ACL, or /dev/shm takes none, the node's mode bits
 * decide for its group and the others, and a named principal stays out
 * (a stranger). libacl allocates: called when a session starts and when a
 * holder shares it anew, never in an exchange. */
void ShareLikeNode(int node_fd, const struct stat &node, int file)
{
    const Acl node_acl(acl_get_fd(node_fd));
    const acl_permset_t mask = node_acl ? PermsOf(node_acl.get(), ACL_MASK) : nullptr;
    const bool group = node_acl ? OpensNode(ACL_GROUP_OBJ, PermsOf(node_acl.get(), ACL_GROUP_OBJ), mask)
                                : (node.st_mode & 060) == 060;
    const bool other = node_acl ? OpensNode(ACL_OTHER, PermsOf(node_acl.get(), ACL_OTHER), mask)
                                : (node.st_mode & 06) == 06;
    const bool shared_group = group && fchown(file, static_cast<uid_t>(-1), node.st_gid) == 0;
    const Acl acl = node_acl ? FileAcl(node_acl.get(), node, shared_group) : nullptr;
    if (!acl || acl_set_fd(file, acl.get()) != 0)
        fchmod(file, 0600 | (shared_group ? 060 : 0) | (other ? 06 : 0));
}

} // namespace

struct prl_lock_s {
    int fd = -1;         /* the node, read-write: its range locks */
    int parent = -1;     /* the node's directory, and its name there */
    char name[NAME_MAX + 1] = {};
    struct stat node {}; /* the node the lock was opened on */
    int store = -1;      /* the session file; -1: none joined yet */
    bool joined = false; /* the session is known (or was started) */
    uint64_t dir = 0, file = 0;
    bool held = false;
    bool known = false;  /* shared holds the store's record */
    bool owns = false;   /* this user owns the file: may share it anew */
    bool saw_stranger = false;    /* at the last take */
    struct timespec shared_as {}; /* the node's ctime when the file was known shared like it */
    prl_lock_shared shared{};

    ~prl_lock_s()
    {
        Tidy();
        if (held)
            RangeLock(fd, F_UNLCK, kTurnByte, 1);
        if (store >= 0)
            close(store);
        if (parent >= 0)
            close(parent);
        if (fd >= 0)
            close(fd);
    }

    /* The last lock object of a session removes the file it created. */
    void Tidy()
    {
        if (!joined || fd < 0)
            return;
        const auto until = std::chrono::steady_clock::now() + kTidyWait;
        bool turn = held;
        while (!turn && !(turn = RangeLock(fd, F_WRLCK, kTurnByte, 1)) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(kLockPoll);
        if (!turn)
            return;
        if (Published(fd, kFileBase, kFileSpan) < 0) {
            const SessionPaths p = PathsOf(node, dir, file);
            unlink(p.file);
            rmdir(p.dir);
        }
        if (!held)
            RangeLock(fd, F_UNLCK, kTurnByte, 1);
    }

    /* Join the session published on the node, or start one; holding the
     * turn, so that two starters never race. */
    void Join()
    {
        joined = true;
        const off_t d = Published(fd, kDirBase, kDirSpan);
        const off_t f = Published(fd, kFileBase, kFileSpan);
        if (d >= 0 && f >= 0) {
            dir = static_cast<uint64_t>(d - kDirBase);
            file = static_cast<uint64_t>(f - kFileBase);
            store = open(PathsOf(node, dir, file).file, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            /* Taken as shared like the node is now: a stranger or a change
             * of the node says otherwise. */
            struct stat now;
            if (fstat(fd, &now) == 0)
                shared_as = now.st_ctim;
        } else {
            Start();
        }
        struct stat own;
        owns = store >= 0 && fstat(store, &own) == 0 && own.st_uid == geteuid();
        /* One that cannot use the file says so: its marks reach nobody, so
         * nobody trusts the record while it is there. */
        if (store < 0)
            RangeLock(fd, F_RDLCK, kStrangerByte, 1);
        /* Published even when the file could not be opened: the others keep
         * the same session and no second one starts beside it. */
        RangeLock(fd, F_RDLCK, kDirBase + static_cast<off_t>(dir), 1);
        RangeLock(fd, F_RDLCK, kFileBase + static_cast<off_t>(file), 1);
    }

    void Start()
    {
        ClearEnded(node);
        for (int tries = 0; tries < 8; ++tries) {
            dir = RandomBits(40);
            file = RandomBits(60);
            const SessionPaths p = PathsOf(node, dir, file);
            if (mkdir(p.dir, 0700) != 0) {
                if (errno == EEXIST)
                    continue;
                return;
            }
            /* Everyone passes through to the file they were told of; nobody
             * else can list the directory or add to it. */
            chmod(p.dir, 0711);
            store = open(p.file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (store < 0) {
                rmdir(p.dir);
                return;
            }
            /* The file's name is no secret (/proc/locks shows the ranges):
             * its permissions keep it to those who may open the node. Others
             * pass through the directory to the file they were told of;
             * nobody else can list it or add to it. */
            struct stat now;
            if (fstat(fd, &now) != 0)
                now = node;
            shared_as = now.st_ctim;
            ShareLikeNode(fd, now, store);
            const Record zero{kRecordMagic, Check(prl_lock_shared{}), prl_lock_shared{}};
            if (pwrite(store, &zero, sizeof zero, 0) != static_cast<ssize_t>(sizeof zero)) {
                close(store);
                store = -1;
            }
            return;
        }
    }

    /* @p now: the node as the take found it. */
    void Load(const struct stat &now)
    {
        Record r{};
        const bool sound = store >= 0 && pread(store, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r) &&
                           r.magic == kRecordMagic && r.check == Check(r.shared);
        const bool stranger = Published(fd, kStrangerByte, 1) >= 0;
        if (owns && ((stranger && !saw_stranger) || !SameTime(now.st_ctim, shared_as)))
            Reshare(now);
        saw_stranger = stranger;
        if (sound && stranger && r.shared.outstanding != PRL_OUTSTANDING_UNKNOWN) {
            /* What a stranger sends is never in the record: the record says
             * so until a catch-up made with no stranger left clears it, so a
             * stranger that is killed, or that leaves replies behind, after
             * this turn still costs a catch-up. */
            r.shared.outstanding = PRL_OUTSTANDING_UNKNOWN;
            const Record marked{kRecordMagic, Check(r.shared), r.shared};
            (void)!pwrite(store, &marked, sizeof marked, 0);
        }
        known = sound && !stranger;
        shared = r.shared;
        if (!known)
            shared.outstanding = PRL_OUTSTANDING_UNKNOWN;
    }

    /* The node may let in someone new after the session started (logind
     * gives the seat to another user, an administrator changes the node):
     * the file's owner shares the file anew as the node is now, so that the
     * newcomer joins the session when it next opens the module. Called only
     * when the node's ctime moved or a stranger came: libacl allocates,
     * which an exchange does not otherwise do. */
    void Reshare(const struct stat &now)
    {
        shared_as = now.st_ctim;
        ShareLikeNode(fd, now, store);
    }

    void Store()
    {
        if (store < 0 || !known)
            return;
        const Record r{kRecordMagic, Check(shared), shared};
        if (pwrite(store, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
            known = false;
    }
};

namespace {

/* The six functions' lock object. */
constinit purlane::core::ProcessSlot<prl_lock_s> g_process_slot;

/* Open the node and join its session; false when the node cannot be opened. */
bool Open(prl_lock_s *lock, const char *path)
{
    lock->fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (lock->fd < 0 || fstat(lock->fd, &lock->node) != 0)
        return false;
    /* The node's directory and name, kept without a heap block, to ask at
     * each take whether the path still names this node. */
    char parent[PATH_MAX];
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    const size_t parent_length = slash == nullptr ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
    if (parent_length >= sizeof parent || strlen(name) >= sizeof lock->name || name[0] == '\0')
        return false;
    memcpy(parent, slash != nullptr ? path : ".", parent_length != 0 ? parent_length : 1);
    parent[parent_length != 0 ? parent_length : 1] = '\0';
    lock->parent = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (lock->parent < 0)
        return false;
    memcpy(lock->name, name, strlen(name) + 1);
    /* Join the session now, while whoever holds the node open publishes it:
     * a holder that dies later leaves its mark where this one looks. */
    if (prl_dev_lock_take(lock, PRL_IO_TIMEOUT_MS) == PRL_IO_OK)
        prl_dev_lock_give(lock);
    return true;
}

} // namespace

prl_lock prl_dev_lock_open(const char *path)
{
    if (path == NULL || path[0] == '\0')
        return NULL;
    auto lock = std::make_unique<prl_lock_s>();
    return Open(lock.get(), path) ? lock.release() : NULL;
}

prl_lock prl_dev_lock_open_process(const char *path)
{
    if (path == NULL || path[0] == '\0')
        return NULL;
    prl_lock_s *lock = g_process_slot.Take();
    if (lock == nullptr)
        return prl_dev_lock_open(path);
    if (!Open(lock, path)) {
        g_process_slot.Release(lock); /* never to the heap's free */
        return NULL;
    }
    return lock;
}

prl_io_result prl_dev_lock_take(prl_lock lock, unsigned timeout_ms)
{
    if (lock == NULL || lock->held)
        return PRL_IO_FAILED;
    struct stat now;
    if (fstatat(lock->parent, lock->name, &now, 0) != 0 || !SameNode(now, lock->node))
        return PRL_IO_GONE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool gate = false;
    for (;;) {
        if (!gate)
            gate = RangeLock(lock->fd, F_WRLCK, kGateByte, 1);
        if (!gate && errno != EAGAIN && errno != EACCES)
            return PRL_IO_FAILED;
        if (gate && RangeLock(lock->fd, F_WRLCK, kTurnByte, 1))
            break;
        if (gate && errno != EAGAIN && errno != EACCES) {
            RangeLock(lock->fd, F_UNLCK, kGateByte, 1);
            return PRL_IO_FAILED;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (gate)
                RangeLock(lock->fd, F_UNLCK, kGateByte, 1);
            return PRL_IO_TIMEOUT;
        }
        std::this_thread::sleep_for(kLockPoll);
    }
    RangeLock(lock->fd, F_UNLCK, kGateByte, 1);
    lock->held = true;
    if (!lock->joined)
        lock->Join();
    lock->Load(now);
    return PRL_IO_OK;
}

prl_lock_shared *prl_dev_lock_shared(prl_lock lock)
{
    if (lock == NULL || !lock->held)
        return NULL;
    return &lock->shared;
}

void prl_dev_lock_publish(prl_lock lock)
{
    if (lock != NULL && lock->held)
        lock->Store();
}

void prl_dev_lock_give(prl_lock lock)
{
    if (lock != NULL && lock->held) {
        lock->Store();
        RangeLock(lock->fd, F_UNLCK, kTurnByte, 1);
        lock->held = false;
    }
}

void prl_dev_lock_close(prl_lock lock)
{
    if (g_process_slot.Release(lock))
        return;
    std::unique_ptr<prl_lock_s> owned(lock);
}
