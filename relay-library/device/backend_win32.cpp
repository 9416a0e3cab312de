/*
 * backend_win32.cpp - the device seam on Windows: SetupAPI and kernel32.
 *
 * Discovery walks SetupAPI's list of present HID interfaces; a channel is a
 * handle on the interface's device path. Every Win32 call goes through the
 * table prl_win32 (win32_api.h) so that tests can record and script them.
 *
 * A board switched by feature reports has one channel, opened for reading
 * and writing without overlapped I/O: HidD_SetFeature and HidD_GetFeature
 * are synchronous requests to the HID class driver, bounded by the driver's
 * own timeout for a control transfer rather than by PRL_IO_TIMEOUT_MS. The
 * product string is asked of the device itself (HidD_GetProductString, on
 * a handle opened with no access rights, which even a device another program
 * holds exclusively grants), only for the devices whose id needs it.
 *
 * Both channels of the module are opened for overlapped I/O, which is what lets a write or
 * a read give up after PRL_IO_TIMEOUT_MS: the transfer is started, waited for
 * with a bound, and on expiry cancelled and waited for again, with the same
 * bound, until the system has let go of the buffer. A transfer that completed
 * just before the cancel is taken. Transfers use a record and buffer from a
 * small static pool and an event created for the call, never the heap.
 */
#include "device.h"
#include "win32_api.h"
#include "allocation.h"
#include "process_slot.h"

#include <atomic>
#include <cstring>

/* The records live inside the list, as the seam promises; the seam's opaque
 * record types are these wrappers around the SetupAPI records. */
struct prl_dev_interface_s {
    SP_DEVICE_INTERFACE_DATA data;
};

struct prl_dev_record_s {
    SP_DEVINFO_DATA data;
};

struct prl_dev_list_s {
    HDEVINFO info;
    prl_dev_interface iface;
    prl_dev_record device;
};

/* Smallest detail block worth fetching: the size field, one path character
 * and its terminating NUL. */
#define DETAIL_MIN_SIZE (offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + 2)

/* Reports taken by one prl_dev_discard_input at most, so that a device that
 * keeps sending cannot hold the caller. */
#define DISCARD_MAX_REPORTS 64

/* Each list is a block of its own, so that lists taken on two threads at
 * once never share their records. */
prl_dev_list *prl_dev_get_list(void)
{
    HDEVINFO info;

    info = prl_win32->SetupDiGetClassDevsA(&prl_hid_interface_class, NULL, NULL,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (info == INVALID_HANDLE_VALUE)
        return NULL;
    purlane::core::Unique<prl_dev_list> list = purlane::core::Allocate<prl_dev_list>();
    if (!list) {
        prl_win32->SetupDiDestroyDeviceInfoList(info);
        return NULL;
    }
    list->info = info;
    return list.release();
}

prl_enum_result prl_dev_enum_interface(prl_dev_list *list, uint32_t index,
                                       prl_dev_interface **out)
{
    SP_DEVICE_INTERFACE_DATA *record = &list->iface.data;

    memset(record, 0, sizeof *record);
    record->cbSize = sizeof *record;
    /* The call's own result decides: a successful call may leave an old
     * last error behind, which must not end the walk. */
    if (prl_win32->SetupDiEnumDeviceInterfaces(list->info, NULL, &prl_hid_interface_class,
                                               index, record)) {
        *out = &list->iface;
        return PRL_ENUM_FOUND;
    }
    if (prl_win32->GetLastError() == ERROR_NO_MORE_ITEMS)
        return PRL_ENUM_NO_MORE;
    return PRL_ENUM_FAILED;
}

prl_dev_record *prl_dev_enum_device(prl_dev_list *list, uint32_t index)
{
    SP_DEVINFO_DATA *record = &list->device.data;

    memset(record, 0, sizeof *record);
    record->cbSize = sizeof *record;
    /* A failed request leaves a record that names no device; the property
     * requests on it then fail, which discovery already handles. */
    prl_win32->SetupDiEnumDeviceInfo(list->info, index, record);
    return &list->device;
}

uint32_t prl_dev_hardware_id_length(prl_dev_list *list, prl_dev_record *device)
{
    DWORD value_type = 0;
    DWORD size = 0;

    /* Asking with no buffer fails with ERROR_INSUFFICIENT_BUFFER and reports
     * the size; only the size matters. */
    prl_win32->SetupDiGetDeviceRegistryPropertyA(list->info, &device->data, SPDRP_HARDWAREID,
                                                 &value_type, NULL, 0, &size);
    return size;
}

int prl_dev_read_hardware_id(prl_dev_list *list, prl_dev_record *device,
                             char *buffer, uint32_t length)
{
    DWORD value_type = 0;

    return prl_win32->SetupDiGetDeviceRegistryPropertyA(list->info, &device->data,
                                                        SPDRP_HARDWAREID, &value_type,
                                                        (PBYTE)buffer, length, NULL)
               ? 1
               : 0;
}

uint32_t prl_dev_detail_size(prl_dev_list *list, prl_dev_interface *iface)
{
    DWORD size = 0;

    prl_win32->SetupDiGetDeviceInterfaceDetailA(list->info, &iface->data, NULL, 0, &size, NULL);
    if (size < DETAIL_MIN_SIZE)
        return 0;
    return size;
}

const char *prl_dev_fetch_detail(prl_dev_list *list, prl_dev_interface *iface,
                                 void *block, uint32_t size)
{
    SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail = (SP_DEVICE_INTERFACE_DETAIL_DATA_A *)block;

    if (block == NULL || size < DETAIL_MIN_SIZE)
        return NULL;
    /* cbSize is the declared size of the record (5 in a 32-bit process, 8 in
     * a 64-bit one), not the size of the block. */
    detail->cbSize = sizeof *detail;
    if (!prl_win32->SetupDiGetDeviceInterfaceDetailA(list->info, &iface->data, detail, size,
                                                     NULL, NULL))
        return NULL;
    ((char *)block)[size - 1] = '\0';
    return detail->DevicePath;
}

int prl_dev_product_string(prl_dev_list *list, uint32_t index, char *buffer, uint32_t size)
{
    if (buffer == NULL || size == 0)
        return 0;
    buffer[0] = '\0';
    prl_dev_interface iface = {};
    iface.data.cbSize = sizeof iface.data;
    if (list == NULL ||
        !prl_win32->SetupDiEnumDeviceInterfaces(list->info, NULL, &prl_hid_interface_class, index,
                                                &iface.data))
        return 0;
    /* A device path fits here many times over; a longer one is no device
     * this library drives. */
    alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_A) unsigned char block[1024];
    const uint32_t detail = prl_dev_detail_size(list, &iface);
    const char *path = detail != 0 && detail <= sizeof block
                           ? prl_dev_fetch_detail(list, &iface, block, detail)
                           : NULL;
    if (path == NULL)
        return 0;
    HANDLE device = prl_win32->CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                           OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE || device == NULL)
        return 0;
    /* A USB string holds at most 126 UTF-16 units; one more stays 0. */
    WCHAR wide[127] = {};
    const BOOLEAN got = prl_win32->HidD_GetProductString(device, wide, sizeof wide - sizeof wide[0]);
    prl_win32->CloseHandle(device);
    if (!got)
        return 0;
    uint32_t n = 0;
    for (const WCHAR *c = wide; *c != 0 && n + 1 < size; ++c)
        buffer[n++] = *c < 0x80 ? static_cast<char>(*c) : '?';
    buffer[n] = '\0';
    return 1;
}

void prl_dev_destroy_list(prl_dev_list *list)
{
    purlane::core::Unique<prl_dev_list> owned(list);
    if (list != NULL)
        prl_win32->SetupDiDestroyDeviceInfoList(list->info);
}

/* A channel is the device handle itself; a successful open never yields a
 * null handle, so NULL stays free to mean "none". */
static HANDLE channel_handle(prl_channel channel)
{
    return (HANDLE)channel;
}

static prl_open_error open_error(DWORD error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED: return PRL_OPEN_PERMISSION;
    case ERROR_SHARING_VIOLATION: return PRL_OPEN_BUSY;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED: return PRL_OPEN_NOT_FOUND;
    default: return PRL_OPEN_FAILED;
    }
}

prl_channel prl_dev_open_reason(const char *path, prl_access access, prl_open_error *why)
{
    HANDLE handle;

    if (why != NULL)
        *why = PRL_OPEN_OK;
    if (path == NULL) {
        if (why != NULL)
            *why = PRL_OPEN_NOT_FOUND;
        return NULL;
    }
    const DWORD rights = access == PRL_ACCESS_WRITE  ? GENERIC_WRITE
                         : access == PRL_ACCESS_READ ? GENERIC_READ
                                                     : GENERIC_READ | GENERIC_WRITE;
    handle = prl_win32->CreateFileA(path, rights, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                    OPEN_EXISTING,
                                    access == PRL_ACCESS_FEATURE ? 0 : FILE_FLAG_OVERLAPPED, NULL);
    if (handle == INVALID_HANDLE_VALUE || handle == NULL) {
        if (why != NULL)
            *why = open_error(prl_win32->GetLastError());
        return NULL;
    }
    return (prl_channel)handle;
}

/* The record and buffer of a transfer. They come from a small pool rather
 * than the stack, because a transfer the system does not let go of within
 * the bound after it was cancelled may still be written to: its slot is then
 * set aside (abandoned) with its event, and the call returns all the same.
 *
 * Invariant: a slot is in one state at a time, changed only by a
 * compare-and-swap: free, in use by exactly one call, or abandoned, when
 * only the system may touch its record and buffer. An abandoned slot is
 * taken back only after its event says the system finished the transfer
 * (the event is set when the transfer completes, cancelled or not), and its
 * event is closed then, once. So a stuck transfer never loses the pool for
 * good, and no record or buffer the system may still write is ever reused. */
namespace {

struct Transfer {
    OVERLAPPED overlapped;
    unsigned char data[PRL_REPORT_SIZE];
};

constexpr int kTransferSlots = 32;
Transfer g_transfers[kTransferSlots];
enum : unsigned char { kFree, kInUse, kAbandoned };
std::atomic<unsigned char> g_transfer_state[kTransferSlots];

/* Take back abandoned slot @p i when the system has finished its transfer:
 * true, and the slot is then in use by the caller. */
bool Reclaim(int i)
{
    unsigned char abandoned = kAbandoned;
    if (!g_transfer_state[i].compare_exchange_strong(abandoned, kInUse))
        return false;
    HANDLE event = g_transfers[i].overlapped.hEvent;
    if (prl_win32->WaitForSingleObject(event, 0) != WAIT_OBJECT_0) {
        g_transfer_state[i].store(kAbandoned);
        return false;
    }
    prl_win32->CloseHandle(event);
    return true;
}

/* One slot of the pool for the length of a call: a free one, else an
 * abandoned one whose transfer has ended since. */
class Slot {
public:
    Slot()
    {
        for (int i = 0; i < kTransferSlots && index_ < 0; i++) {
            unsigned char free_state = kFree;
            if (g_transfer_state[i].compare_exchange_strong(free_state, kInUse))
                index_ = i;
        }
        for (int i = 0; i < kTransferSlots && index_ < 0; i++)
            if (Reclaim(i))
                index_ = i;
        if (index_ >= 0)
            memset(&g_transfers[index_], 0, sizeof g_transfers[index_]);
    }
    ~Slot()
    {
        if (index_ >= 0 && !abandoned_)
            g_transfer_state[index_].store(kFree);
    }
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;

    explicit operator bool() const { return index_ >= 0; }
    Transfer &get() { return g_transfers[index_]; }
    bool abandoned() const { return abandoned_; }
    /* The system still holds the transfer: set the slot (and its event,
     * which must be the transfer's) aside until it has finished. */
    void Abandon()
    {
        abandoned_ = true;
        g_transfer_state[index_].store(kAbandoned);
    }

private:
    int index_ = -1;
    bool abandoned_ = false;
};

/* After CancelIo: wait, at most the bound, for the system to finish the
 * transfer. A transfer that completed before the cancel took effect counts:
 * PRL_IO_OK with its bytes. Otherwise PRL_IO_TIMEOUT; when the system did not
 * finish within the bound, the slot is abandoned and its event left open. */
prl_io_result finish_cancelled(HANDLE handle, Slot &slot)
{
    OVERLAPPED &overlapped = slot.get().overlapped;
    if (prl_win32->WaitForSingleObject(overlapped.hEvent, PRL_IO_TIMEOUT_MS) != WAIT_OBJECT_0) {
        slot.Abandon();
        return PRL_IO_TIMEOUT;
    }
    DWORD count = 0;
    return prl_win32->GetOverlappedResult(handle, &overlapped, &count, FALSE) &&
                   count == PRL_REPORT_SIZE
               ? PRL_IO_OK
               : PRL_IO_TIMEOUT;
}

} // namespace

/* Write @p in, or read into @p out, one report of PRL_REPORT_SIZE bytes,
 * waiting at most PRL_IO_TIMEOUT_MS for it and as long again for a
 * cancellation. @p out is written only on PRL_IO_OK. */
static prl_io_result transfer(HANDLE handle, const unsigned char *in, unsigned char *out)
{
    Slot slot;
    if (!slot)
        return PRL_IO_FAILED;
    Transfer &t = slot.get();
    DWORD count = 0;
    BOOL started;
    prl_io_result result;

    t.overlapped.hEvent = prl_win32->CreateEventA(NULL, TRUE, FALSE, NULL);
    if (t.overlapped.hEvent == NULL)
        return PRL_IO_FAILED;

    if (in != NULL) {
        memcpy(t.data, in, PRL_REPORT_SIZE);
        started = prl_win32->WriteFile(handle, t.data, PRL_REPORT_SIZE, &count, &t.overlapped);
    } else {
        started = prl_win32->ReadFile(handle, t.data, PRL_REPORT_SIZE, &count, &t.overlapped);
    }

    if (!started && prl_win32->GetLastError() != ERROR_IO_PENDING) {
        result = PRL_IO_FAILED;
    } else if (!started
               && prl_win32->WaitForSingleObject(t.overlapped.hEvent, PRL_IO_TIMEOUT_MS)
                      != WAIT_OBJECT_0) {
        /* Out of time (or the wait itself failed): cancel, and take the
         * transfer if it was done just before the cancel. */
        prl_win32->CancelIo(handle);
        result = finish_cancelled(handle, slot);
        if (slot.abandoned())
            return result; /* the event goes with the abandoned slot */
    } else {
        /* Done, at once or within the bound: the transfer's own outcome. */
        count = 0;
        if (prl_win32->GetOverlappedResult(handle, &t.overlapped, &count, FALSE)
            && count == PRL_REPORT_SIZE)
            result = PRL_IO_OK;
        else
            result = PRL_IO_FAILED;
    }

    if (result == PRL_IO_OK && out != NULL)
        memcpy(out, t.data, PRL_REPORT_SIZE);
    prl_win32->CloseHandle(t.overlapped.hEvent);
    return result;
}

prl_io_result prl_dev_write(prl_channel channel, const unsigned char *report)
{
    if (channel == NULL || report == NULL)
        return PRL_IO_FAILED;
    return transfer(channel_handle(channel), report, NULL);
}

prl_io_result prl_dev_read(prl_channel channel, unsigned char *report)
{
    if (channel == NULL || report == NULL)
        return PRL_IO_FAILED;
    return transfer(channel_handle(channel), NULL, report);
}

/* A failed feature request on a device that went away says so. */
static prl_io_result feature_failure(void)
{
    const DWORD error = prl_win32->GetLastError();
    return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_FILE_NOT_FOUND ? PRL_IO_GONE
                                                                                : PRL_IO_FAILED;
}

prl_io_result prl_dev_set_feature(prl_channel channel, const unsigned char *report, size_t length)
{
    if (channel == NULL || report == NULL || length == 0 || length > PRL_REPORT_SIZE)
        return PRL_IO_FAILED;
    unsigned char copy[PRL_REPORT_SIZE]; /* the call takes a buffer it may write */
    memcpy(copy, report, length);
    return prl_win32->HidD_SetFeature(channel_handle(channel), copy, (ULONG)length)
               ? PRL_IO_OK
               : feature_failure();
}

prl_io_result prl_dev_get_feature(prl_channel channel, unsigned char *report, size_t length)
{
    if (channel == NULL || report == NULL || length == 0 || length > PRL_REPORT_SIZE)
        return PRL_IO_FAILED;
    return prl_win32->HidD_GetFeature(channel_handle(channel), report, (ULONG)length)
               ? PRL_IO_OK
               : feature_failure();
}

void prl_dev_discard_input(prl_channel channel)
{
    HANDLE handle = channel_handle(channel);
    DWORD count;
    int taken;

    if (channel == NULL)
        return;
    Slot slot;
    if (!slot)
        return;
    Transfer &t = slot.get();
    HANDLE event = prl_win32->CreateEventA(NULL, TRUE, FALSE, NULL);
    if (event == NULL)
        return;

    /* Take reports while one is already there; stop at the first read that
     * would have to wait. ReadFile resets the event when it starts. */
    for (taken = 0; taken < DISCARD_MAX_REPORTS; ++taken) {
        memset(&t.overlapped, 0, sizeof t.overlapped);
        t.overlapped.hEvent = event;
        count = 0;
        if (prl_win32->ReadFile(handle, t.data, PRL_REPORT_SIZE, &count, &t.overlapped))
            continue;
        if (prl_win32->GetLastError() != ERROR_IO_PENDING)
            break;
        if (prl_win32->WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
            count = 0;
            if (prl_win32->GetOverlappedResult(handle, &t.overlapped, &count, FALSE))
                continue;
            break;
        }
        prl_win32->CancelIo(handle);
        /* A report that came just before the cancel is discarded too. */
        (void)finish_cancelled(handle, slot);
        if (slot.abandoned())
            return; /* the event goes with the abandoned slot */
        break;
    }

    prl_win32->CloseHandle(event);
}

void prl_dev_close(prl_channel channel)
{
    if (channel != NULL)
        prl_win32->CloseHandle(channel_handle(channel));
}

/* ----------------------------------------------------------- the lock
 *
 * A named mutex per device path and a named mapping of a few bytes beside it
 * for what the holders share. A holder that ends without giving the mutex
 * back leaves it abandoned, which the next taker receives as taken.
 *
 * Who is excluded. The mutex lives in the Global\ namespace, so programs in
 * every session (a service in session 0, each signed-in user's desktop)
 * share it, and it is made with a security descriptor of its own rather
 * than its creator's default one: every signed-in user and service may wait
 * on it and release it, the system and the administrators may do anything
 * with it. So whoever creates it (an elevated program too), every program
 * that may open the module can take it. It is opened with only the rights
 * taking it needs, before it is created, so that a mutex another user made
 * opens as well.
 *
 * Invariant: an exchange never runs unlocked because the lock could not be
 * had. When the mutex cannot be opened or created (an object of that name
 * that refuses this program), the lock object says so: every take of it
 * times out at once, and the module reads as busy with another program.
 *
 * The mapping is made the same way in Global\. Making a mapping there from
 * a desktop session needs a privilege that services and administrators have
 * and plain users do not (opening one needs none); refused, the mapping is
 * made in the session's Local\ namespace instead, where every program of
 * that session shares it. It lives while any program has the module's lock
 * object open, across a replug of the module too. */

namespace {

/* Room for an object name: "Global\\purlane-", a kind, '-', 16 digits. */
struct LockName {
    char text[64];
};

/* The object name for @p path in namespace @p space: the path's FNV-1a hash,
 * case folded, since Windows device paths compare without case. */
LockName MakeLockName(const char *space, const char *kind, const char *path)
{
    unsigned long long hash = 1469598103934665603ull;
    for (const char *p = path; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        hash = (hash ^ c) * 1099511628211ull;
    }
    LockName name = {};
    size_t n = 0;
    for (const char *part : {space, "\\purlane-", kind})
        while (*part != '\0' && n < sizeof name.text - 18)
            name.text[n++] = *part++;
    name.text[n++] = '-';
    for (int shift = 60; shift >= 0; shift -= 4)
        name.text[n++] = "0123456789abcdef"[(hash >> shift) & 0xF];
    name.text[n] = '\0';
    return name;
}

/* Rights on the lock's objects: what a user of the lock needs, and all. */
constexpr DWORD kMutexUse = SYNCHRONIZE | MUTEX_MODIFY_STATE;
constexpr DWORD kMappingUse = FILE_MAP_READ | FILE_MAP_WRITE;

/* A security descriptor for the lock's objects, built in place (nothing on
 * the heap): @p use for every signed-in user and service (Authenticated
 * Users), @p all for the system and the administrators. */
class ObjectSecurity {
public:
    ObjectSecurity(DWORD use, DWORD all)
    {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        PSID users = users_, system = system_, admins = admins_;
        ok_ = InitializeSid(users, &nt, 1) && InitializeSid(system, &nt, 1) &&
              InitializeSid(admins, &nt, 2);
        if (!ok_)
            return;
        *GetSidSubAuthority(users, 0) = SECURITY_AUTHENTICATED_USER_RID;
        *GetSidSubAuthority(system, 0) = SECURITY_LOCAL_SYSTEM_RID;
        *GetSidSubAuthority(admins, 0) = SECURITY_BUILTIN_DOMAIN_RID;
        *GetSidSubAuthority(admins, 1) = DOMAIN_ALIAS_RID_ADMINS;
        PACL acl = reinterpret_cast<PACL>(acl_);
        ok_ = InitializeAcl(acl, sizeof acl_, ACL_REVISION) &&
              AddAccessAllowedAce(acl, ACL_REVISION, use, users) &&
              AddAccessAllowedAce(acl, ACL_REVISION, all, system) &&
              AddAccessAllowedAce(acl, ACL_REVISION, all, admins) &&
              InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
              SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE);
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    ObjectSecurity(const ObjectSecurity &) = delete;
    ObjectSecurity &operator=(const ObjectSecurity &) = delete;

    /* NULL when it could not be built. */
    SECURITY_ATTRIBUTES *get() { return ok_ ? &attributes_ : nullptr; }

private:
    alignas(DWORD) unsigned char users_[SECURITY_MAX_SID_SIZE] = {};
    alignas(DWORD) unsigned char system_[SECURITY_MAX_SID_SIZE] = {};
    alignas(DWORD) unsigned char admins_[SECURITY_MAX_SID_SIZE] = {};
    alignas(DWORD) unsigned char acl_[256] = {};
    SECURITY_DESCRIPTOR descriptor_ = {};
    SECURITY_ATTRIBUTES attributes_ = {};
    bool ok_ = false;
};

/* Open the named object, else create it; a creation refused because someone
 * made it meanwhile (with rights this program gets only by opening) is
 * followed by another open. NULL when neither works; the last error says
 * why. */
template <typename OpenFn, typename CreateFn>
HANDLE OpenOrCreate(const char *name, OpenFn open, CreateFn create)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        HANDLE h = open(name);
        if (h != NULL || prl_win32->GetLastError() != ERROR_FILE_NOT_FOUND)
            return h;
        h = create(name);
        if (h != NULL || prl_win32->GetLastError() != ERROR_ACCESS_DENIED)
            return h;
    }
    return NULL;
}

HANDLE OpenMutex(const char *name, SECURITY_ATTRIBUTES *security)
{
    return OpenOrCreate(
        name, [](const char *n) { return prl_win32->OpenMutexA(kMutexUse, FALSE, n); },
        [security](const char *n) { return prl_win32->CreateMutexA(security, FALSE, n); });
}

HANDLE OpenMapping(const char *name, SECURITY_ATTRIBUTES *security)
{
    return OpenOrCreate(
        name, [](const char *n) { return prl_win32->OpenFileMappingA(kMappingUse, FALSE, n); },
        [security](const char *n) {
            return prl_win32->CreateFileMappingA(INVALID_HANDLE_VALUE, security, PAGE_READWRITE, 0,
                                                 sizeof(prl_lock_shared), n);
        });
}

} // namespace

struct prl_lock_s {
    HANDLE mutex = NULL; /* NULL: the lock could not be had (never "no lock") */
    HANDLE mapping = NULL;
    prl_lock_shared *shared = nullptr;
    bool held = false;

    ~prl_lock_s()
    {
        if (held)
            prl_win32->ReleaseMutex(mutex);
        if (shared != nullptr)
            prl_win32->UnmapViewOfFile(shared);
        if (mapping != NULL)
            prl_win32->CloseHandle(mapping);
        if (mutex != NULL)
            prl_win32->CloseHandle(mutex);
    }
};

namespace {

/* The six functions' lock object. */
constinit purlane::core::ProcessSlot<prl_lock_s> g_process_slot;

bool Open(prl_lock_s *lock, const char *path)
{
    /* Always a lock object: one whose mutex this program may not open or
     * take reads as busy (see the invariant above), never as no lock. */
    ObjectSecurity mutex_security(kMutexUse, MUTEX_ALL_ACCESS);
    if (mutex_security.get() == nullptr)
        return true;
    lock->mutex = OpenMutex(MakeLockName("Global", "lock", path).text, mutex_security.get());
    if (lock->mutex == NULL)
        return true;

    ObjectSecurity mapping_security(kMappingUse, FILE_MAP_ALL_ACCESS);
    if (mapping_security.get() != nullptr) {
        lock->mapping =
            OpenMapping(MakeLockName("Global", "shared", path).text, mapping_security.get());
        if (lock->mapping == NULL && prl_win32->GetLastError() == ERROR_ACCESS_DENIED)
            lock->mapping =
                OpenMapping(MakeLockName("Local", "shared", path).text, mapping_security.get());
    }
    if (lock->mapping != NULL)
        lock->shared = static_cast<prl_lock_shared *>(prl_win32->MapViewOfFile(
            lock->mapping, FILE_MAP_WRITE, 0, 0, sizeof(prl_lock_shared)));
    return true;
}

} // namespace

prl_lock prl_dev_lock_open(const char *path)
{
    if (path == NULL)
        return NULL;
    purlane::core::Unique<prl_lock_s> lock = purlane::core::Allocate<prl_lock_s>();
    if (!lock || !Open(lock.get(), path))
        return NULL;
    return lock.release();
}

prl_lock prl_dev_lock_open_process(const char *path)
{
    if (path == NULL)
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
    if (lock->mutex == NULL)
        return PRL_IO_TIMEOUT; /* a lock this program may not take: busy */
    switch (prl_win32->WaitForSingleObject(lock->mutex, timeout_ms)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
        lock->held = true;
        return PRL_IO_OK;
    case WAIT_TIMEOUT: return PRL_IO_TIMEOUT;
    default: return PRL_IO_FAILED;
    }
}

prl_lock_shared *prl_dev_lock_shared(prl_lock lock)
{
    return lock != NULL && lock->held ? lock->shared : NULL;
}

void prl_dev_lock_publish(prl_lock lock)
{
    /* The holders' bytes are the mapping itself: written, they are there. */
    (void)lock;
}

void prl_dev_lock_give(prl_lock lock)
{
    if (lock != NULL && lock->held) {
        prl_win32->ReleaseMutex(lock->mutex);
        lock->held = false;
    }
}

void prl_dev_lock_close(prl_lock lock)
{
    if (g_process_slot.Release(lock))
        return;
    purlane::core::Unique<prl_lock_s> owned(lock);
}
