/*
 * backend_hidapi.c - the device seam on hidapi (Linux hidraw; builds on macOS).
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
 * and the caller waits for it at most the bound. Invariant: a write channel
 * has at most one request in the kernel at a time, in the order the calls
 * gave them; a write that ran out of time is PRL_IO_TIMEOUT with the request
 * possibly sent (it may still go out whole, never in part), and the next
 * write on the channel first waits, within its own bound, for that one to
 * end; if it does not, the next write sends nothing and times out too.
 * Closing the channel waits for a write still in the kernel to end (the
 * driver's bound), so no thread outlives its channel.
 *
 * The command path (write, read, discard) uses only stack buffers and the
 * channel's own record; the list, hidapi's opens and the writer's start
 * allocate.
 */
#include "device.h"
#include "hidapi_ids.h"

#include <hidapi/hidapi.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

/* A channel: hidapi's handle and, for a write channel, its writer thread
 * with the one request it carries (see the top of this file). */
struct prl_channel_s {
    hid_device *dev = nullptr;
    bool writer = false; /* a thread was started and is to be joined */
    pthread_t thread{};

    std::mutex mutex;
    std::condition_variable wake; /* to the writer: a request or the end */
    std::condition_variable done; /* to the caller: the request is out */
    bool pending = false;         /* a request waits for the writer */
    bool in_kernel = false;       /* the writer is inside hid_write */
    bool stop = false;
    int result = 0;               /* hid_write's answer to the last request */
    unsigned long long sent = 0;  /* requests the writer finished */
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
            int written;
            do {
                errno = 0;
                written = hid_write(dev, report, PRL_REPORT_SIZE);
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

    prl_io_result Write(const unsigned char *request)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(PRL_IO_TIMEOUT_MS);
        std::unique_lock guard(mutex);
        /* The previous request ran out of time and is still on its way:
         * it goes first, or this one is not sent at all. */
        if (!done.wait_until(guard, deadline, [this] { return !pending && !in_kernel; }))
            return PRL_IO_TIMEOUT;
        memcpy(report, request, PRL_REPORT_SIZE);
        pending = true;
        const unsigned long long mine = sent + 1;
        wake.notify_one();
        if (!done.wait_until(guard, deadline, [this, mine] { return sent >= mine; }))
            return PRL_IO_TIMEOUT; /* possibly sent: it may still go out whole */
        return result == PRL_REPORT_SIZE ? PRL_IO_OK : PRL_IO_FAILED;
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
    if (access == PRL_ACCESS_WRITE && !channel->StartWriter()) {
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
    if (channel == NULL || report == NULL || !channel->writer)
        return PRL_IO_FAILED;
    return channel->Write(report);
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
 * The lock is an flock on the device node itself, so every program that can
 * open the module can take it, and a holder that dies gives it back. The
 * bytes the holders share live in a POSIX shared-memory object named after
 * the node, readable and writable by every user, beside the node's identity:
 * a node made anew (the module plugged in again) starts them from zero. */

namespace {

struct SharedBlock {
    uint64_t node; /* identity of the node the bytes speak of */
    prl_lock_shared shared;
};

/* Waits between two tries of a lock someone else holds. */
constexpr auto kLockPoll = std::chrono::milliseconds(1);

std::string SharedName(const char *path)
{
    std::string name = "/purlane-lock";
    for (const char *p = path; *p != '\0'; ++p)
        name += (*p == '/' || *p == '\\') ? '_' : *p;
    return name.size() < 240 ? name : name.substr(0, 240);
}

uint64_t NodeIdentity(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    return (static_cast<uint64_t>(st.st_ino) << 20) ^ static_cast<uint64_t>(st.st_rdev) ^
           (static_cast<uint64_t>(st.st_ctim.tv_nsec) << 1);
}

} // namespace

struct prl_lock_s {
    int fd = -1;
    SharedBlock *block = nullptr;
    bool held = false;

    ~prl_lock_s()
    {
        if (held)
            flock(fd, LOCK_UN);
        if (block != nullptr)
            munmap(block, sizeof *block);
        if (fd >= 0)
            close(fd);
    }
};

prl_lock prl_dev_lock_open(const char *path)
{
    if (path == NULL || path[0] == '\0')
        return NULL;
    auto lock = std::make_unique<prl_lock_s>();
    lock->fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (lock->fd < 0)
        return NULL;
    const std::string name = SharedName(path);
    int shm = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (shm >= 0) {
        struct stat st;
        /* Every user's programs share the bytes; the umask must not narrow
         * that. Only the owner can widen it, and needs to only once. */
        if (fstat(shm, &st) == 0 && st.st_uid == geteuid())
            (void)fchmod(shm, 0666);
        if (fstat(shm, &st) == 0 &&
            (st.st_size >= static_cast<off_t>(sizeof(SharedBlock)) ||
             ftruncate(shm, sizeof(SharedBlock)) == 0)) {
            void *map = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED,
                             shm, 0);
            if (map != MAP_FAILED)
                lock->block = static_cast<SharedBlock *>(map);
        }
        close(shm);
    }
    return lock.release();
}

prl_io_result prl_dev_lock_take(prl_lock lock, unsigned timeout_ms)
{
    if (lock == NULL || lock->held)
        return PRL_IO_FAILED;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return PRL_IO_FAILED;
        if (std::chrono::steady_clock::now() >= deadline)
            return PRL_IO_TIMEOUT;
        std::this_thread::sleep_for(kLockPoll);
    }
    lock->held = true;
    if (lock->block != nullptr) {
        const uint64_t node = NodeIdentity(lock->fd);
        if (lock->block->node != node) {
            lock->block->node = node;
            lock->block->shared = prl_lock_shared{};
        }
    }
    return PRL_IO_OK;
}

prl_lock_shared *prl_dev_lock_shared(prl_lock lock)
{
    if (lock == NULL || !lock->held || lock->block == nullptr)
        return NULL;
    return &lock->block->shared;
}

void prl_dev_lock_give(prl_lock lock)
{
    if (lock != NULL && lock->held) {
        flock(lock->fd, LOCK_UN);
        lock->held = false;
    }
}

void prl_dev_lock_close(prl_lock lock)
{
    std::unique_ptr<prl_lock_s> owned(lock);
}
