#include "fake_win32.h"

#include <sddl.h>

#include <cstddef>
#include <cstring>

namespace {
// Set by the constructor and cleared by the destructor; every FakeCalls function dereferences it
// unchecked, so the table may only be called while a FakeWin32 is alive.
FakeWin32 *fake;
} // namespace

/* The table's functions; a struct so that they may reach FakeWin32's
 * private pending-transfer state. */
struct FakeCalls {
    static HDEVINFO WINAPI ClassDevs(const GUID *guid, PCSTR enumerator, HWND parent, DWORD flags)
    {
        // guid_null keeps a null GUID pointer apart from a zero GUID, since c.guid stays
        // value-initialized when none is passed.
        FakeWin32::ClassDevs c{};
        c.guid_null = guid == nullptr;
        if (guid)
            c.guid = *guid;
        c.enumerator = enumerator;
        c.parent = parent;
        c.flags = flags;
        fake->class_devs.push_back(c);
        fake->log.push_back("SetupDiGetClassDevsA");
        // The same list handle (0x1000 by default) comes back whatever the arguments, so tests can
        // match it against later Enum and Destroy calls.
        return fake->list_handle;
    }

    static BOOL WINAPI EnumInterfaces(HDEVINFO list, PSP_DEVINFO_DATA device, const GUID *guid,
                                      DWORD index, PSP_DEVICE_INTERFACE_DATA record)
    {
        FakeWin32::EnumIface c{};
        c.list = list;
        c.device = device;
        c.guid_null = guid == nullptr;
        if (guid)
            c.guid = *guid;
        c.index = index;
        c.record = record;
        // cbSize is captured at call time, so a test can check that the backend filled it in
        // before asking.
        c.cb_size = record ? record->cbSize : 0;
        fake->enum_ifaces.push_back(c);
        fake->log.push_back("SetupDiEnumDeviceInterfaces");
        // With interfaces at 1, index 0 succeeds and index 1 fails with error_after_last,
        // ERROR_NO_MORE_ITEMS by default.
        if (index < fake->interfaces) {
            // Even a successful call sets last_error, so a backend that consults GetLastError
            // after success sees stale_error_on_found.
            fake->last_error = fake->stale_error_on_found;
            return TRUE;
        }
        fake->last_error = fake->error_after_last;
        return FALSE;
    }

    static BOOL WINAPI EnumInfo(HDEVINFO list, DWORD index, PSP_DEVINFO_DATA record)
    {
        fake->enum_infos.push_back({list, index, record, record ? record->cbSize : 0});
        fake->log.push_back("SetupDiEnumDeviceInfo");
        // Always succeeds and writes nothing into the record.
        return TRUE;
    }

    static BOOL WINAPI Property(HDEVINFO list, PSP_DEVINFO_DATA device, DWORD property,
                                PDWORD value_type, PBYTE buffer, DWORD size, PDWORD required)
    {
        // *required is recorded before it is overwritten below, to show what the caller passed in.
        fake->properties.push_back(
            {list, device, property, value_type, buffer, size, required, required ? *required : 0});
        fake->log.push_back("SetupDiGetDeviceRegistryPropertyA");
        // The size comes from hardware_ids, which by default ends in both NULs of a REG_MULTI_SZ.
        DWORD needed = static_cast<DWORD>(fake->hardware_ids.size());
        if (required)
            *required = needed;
        if (value_type)
            *value_type = REG_MULTI_SZ;
        if (buffer == nullptr || size < needed) {
            fake->last_error = ERROR_INSUFFICIENT_BUFFER;
            return FALSE;
        }
        // This failure happens after the size check and leaves last_error as the previous call
        // left it.
        if (!fake->property_read_result)
            return FALSE;
        std::memcpy(buffer, fake->hardware_ids.data(), needed);
        return TRUE;
    }

    static BOOL WINAPI Detail(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA iface,
                              PSP_DEVICE_INTERFACE_DETAIL_DATA_A block, DWORD size,
                              PDWORD required, PSP_DEVINFO_DATA device)
    {
        fake->details.push_back({list, iface, block, block ? block->cbSize : 0, size, required,
                                 required ? *required : 0, device});
        fake->log.push_back("SetupDiGetDeviceInterfaceDetailA");
        const DWORD path_at = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        // detail_size_reported overrides the computed size; otherwise e.g. a 10-character path
        // needs the DevicePath offset plus 11 bytes.
        DWORD needed = fake->detail_size_reported != FakeWin32::kComputedDetailSize
                           ? fake->detail_size_reported
                           : path_at + static_cast<DWORD>(fake->device_path.size()) + 1;
        if (required)
            *required = needed;
        if (block == nullptr || size < needed) {
            fake->last_error = ERROR_INSUFFICIENT_BUFFER;
            return FALSE;
        }
        if (!fake->detail_fetch_result)
            return FALSE;
        /* Fill everything after the size field with the path and no NUL
         * inside the block when the path is long enough: the backend must
         * terminate it itself. */
        char *out = reinterpret_cast<char *>(block) + path_at;
        // Every byte up to size is written and none is a NUL: with size equal to the computed
        // need, the final byte reserved for the terminator becomes 'X'.
        for (DWORD i = 0; i < size - path_at; ++i)
            out[i] = i < fake->device_path.size() ? fake->device_path[i] : 'X';
        return TRUE;
    }

    static BOOL WINAPI Destroy(HDEVINFO list)
    {
        // Records which list was freed, for matching against list_handle.
        fake->destroyed.push_back(list);
        fake->log.push_back("SetupDiDestroyDeviceInfoList");
        return TRUE;
    }

    static HANDLE WINAPI Open(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                              DWORD disposition, DWORD flags, HANDLE template_file)
    {
        // A null path is recorded as "(null)" so the vector holds only valid strings.
        fake->opens.push_back({path ? path : "(null)", access, share, sa, disposition, flags,
                               template_file});
        fake->log.push_back("CreateFileA");
        // Queued results are handed out in order; after they run out, handles are synthesized.
        if (!fake->open_results.empty()) {
            HANDLE h = fake->open_results.front();
            fake->open_results.pop_front();
            return h;
        }
        // next_handle_ is shared with the named-object calls, so handle values depend on the order
        // of all such calls.
        return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x2000 + 4 * fake->next_handle_++));
    }

    static BOOL Transfer(bool reading, HANDLE file, const void *data, DWORD length, LPDWORD count,
                         LPOVERLAPPED overlapped)
    {
        // A null count is recorded as 0xFFFFFFFF.
        FakeWin32::Io c{file, data, {}, length, count, count ? *count : 0xFFFFFFFFu, overlapped,
                        overlapped ? overlapped->hEvent : nullptr};
        // Written bytes are copied now, since the caller may reuse its buffer after the call.
        if (data && !reading)
            c.content.assign(static_cast<const unsigned char *>(data),
                             static_cast<const unsigned char *>(data) + length);
        (reading ? fake->reads : fake->writes).push_back(c);
        fake->log.push_back(reading ? "ReadFile" : "WriteFile");

        // A step queued for this direction is used once; with none queued, default_step applies to
        // every transfer.
        std::deque<IoStep> &steps = reading ? fake->read_steps : fake->write_steps;
        IoStep step = fake->default_step;
        if (!steps.empty()) {
            step = steps.front();
            steps.pop_front();
        }
        FakeWin32::Pending &p = fake->pending_;
        // The single pending record is started afresh here, discarding whatever the previous
        // transfer left.
        p = {file, overlapped, static_cast<unsigned char *>(const_cast<void *>(data)), reading,
             step, false, false, 0, false};
        switch (step) {
        case IoStep::Complete:
        case IoStep::Short:
            p.done = true;
            // Short delivers exactly 10 bytes whatever the length asked for, to exercise
            // partial-transfer handling.
            p.transferred = step == IoStep::Complete ? length : 10;
            if (reading)
                std::memcpy(p.buffer, fake->incoming, p.transferred);
            if (count)
                *count = p.transferred;
            return TRUE;
        case IoStep::CancelNeverEnds:
            // Registers the event as unsignalled, so waits on it time out until
            // FinishStuckTransfers runs.
            if (overlapped != nullptr)
                fake->stuck[overlapped->hEvent] = false;
            fake->last_error = ERROR_IO_PENDING;
            return FALSE;
        case IoStep::PendingComplete:
        case IoStep::PendingForever:
        case IoStep::DoneAtCancel:
            // These steps leave completion to a later wait, cancel or overlapped-result call.
            fake->last_error = ERROR_IO_PENDING;
            return FALSE;
        case IoStep::Fail:
            fake->last_error = ERROR_DEVICE_NOT_CONNECTED;
            // Clearing overlapped marks the transfer as never started.
            p.overlapped = nullptr;
            return FALSE;
        }
        return FALSE;
    }

    static BOOL WINAPI Write(HANDLE file, LPCVOID data, DWORD length, LPDWORD count,
                             LPOVERLAPPED overlapped)
    {
        // Writes and reads differ only in direction, so both go through Transfer.
        return Transfer(false, file, data, length, count, overlapped);
    }

    static BOOL WINAPI Read(HANDLE file, LPVOID data, DWORD length, LPDWORD count,
                            LPOVERLAPPED overlapped)
    {
        return Transfer(true, file, data, length, count, overlapped);
    }

    static BOOL WINAPI Close(HANDLE object)
    {
        fake->closed.push_back(object);
        fake->log.push_back("CloseHandle");
        return TRUE;
    }

    static DWORD WINAPI LastError(void)
    {
        fake->log.push_back("GetLastError");
        // Logging here lets tests see when the backend read the error relative to the other calls.
        return fake->last_error;
    }

    static HANDLE WINAPI Event(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR)
    {
        fake->log.push_back("CreateEventA");
        // Fails without setting last_error.
        if (fake->event_creation_fails)
            return nullptr;
        /* Unique across fakes: a transfer stuck in an earlier test keeps
         * its event in the backend's pool. */
        static uintptr_t made = 0;
        // Handles step by 4 from 0x500000 and never repeat within a process run, because made is
        // static.
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x500000 + 4 * made++));
        fake->events.push_back(h);
        return h;
    }

    static DWORD WINAPI WaitFor(HANDLE object, DWORD ms)
    {
        fake->waits.push_back({object, ms});
        fake->log.push_back("WaitForSingleObject");
        // Events of stuck transfers are answered first; every other handle is judged only by
        // pending_, whatever object was passed.
        const auto stuck = fake->stuck.find(object);
        if (stuck != fake->stuck.end())
            return stuck->second ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        FakeWin32::Pending &p = fake->pending_;
        if (p.done)
            return WAIT_OBJECT_0;
        // PendingComplete finishes on the first wait, delivering PRL_REPORT_SIZE bytes, and only
        // here: GetOverlappedResult alone never completes it.
        if (p.step == IoStep::PendingComplete) {
            p.done = true;
            p.transferred = PRL_REPORT_SIZE;
            if (p.reading)
                std::memcpy(p.buffer, fake->incoming, PRL_REPORT_SIZE);
            return WAIT_OBJECT_0;
        }
        // A cancelled transfer ends as aborted with nothing transferred; if scribble_on_cancel is
        // set, the 0xEE fill lands at this point, so the read buffer must still be valid when the
        // wait happens.
        if (p.cancelled && p.step != IoStep::CancelNeverEnds) {
            /* The system is done with the buffer only now. */
            if (fake->scribble_on_cancel && p.reading)
                std::memset(p.buffer, 0xEE, PRL_REPORT_SIZE);
            p.done = p.aborted = true;
            p.transferred = 0;
            return WAIT_OBJECT_0;
        }
        // PendingForever, or DoneAtCancel before its cancel, keeps timing out.
        return WAIT_TIMEOUT;
    }

    static BOOL WINAPI Cancel(HANDLE file)
    {
        fake->cancelled.push_back(file);
        fake->log.push_back("CancelIo");
        FakeWin32::Pending &p = fake->pending_;
        // Only the tracked transfer on the same file is affected; a finished transfer ignores the
        // cancel.
        if (p.file == file && !p.done) {
            // DoneAtCancel models a transfer that completes successfully despite the cancel,
            // delivering a full report.
            if (p.step == IoStep::DoneAtCancel) {
                p.done = true;
                p.transferred = PRL_REPORT_SIZE;
                if (p.reading)
                    std::memcpy(p.buffer, fake->incoming, PRL_REPORT_SIZE);
            } else {
                // Completion as aborted is deferred to the next wait or overlapped-result call.
                p.cancelled = true;
            }
        }
        return TRUE;
    }

    static BOOL WINAPI Overlapped(HANDLE file, LPOVERLAPPED overlapped, LPDWORD count, BOOL wait)
    {
        fake->results.push_back({file, overlapped, count ? *count : 0xFFFFFFFFu, wait});
        fake->log.push_back("GetOverlappedResult");
        FakeWin32::Pending &p = fake->pending_;
        // An aborted transfer reports zero bytes and ERROR_OPERATION_ABORTED on every later query.
        if (p.done && p.aborted) {
            *count = 0;
            fake->last_error = ERROR_OPERATION_ABORTED;
            return FALSE;
        }
        if (p.done) {
            *count = p.transferred;
            return TRUE;
        }
        // Without wait a cancelled transfer stays incomplete; with wait it aborts here, with the
        // same late scribble as in WaitFor.
        if (p.cancelled && wait) {
            /* The system is done with the buffer only now. */
            if (fake->scribble_on_cancel && p.reading)
                std::memset(p.buffer, 0xEE, PRL_REPORT_SIZE);
            p.done = true;
            p.transferred = 0;
            fake->last_error = ERROR_OPERATION_ABORTED;
            return FALSE;
        }
        // This also answers a PendingComplete transfer not yet waited on.
        fake->last_error = ERROR_IO_INCOMPLETE;
        return FALSE;
    }

    /* The exchange lock: named objects, recorded by name, that exist once
     * created; the names in refused_objects answer access denied. */
    static HANDLE OpenNamed(const char *call, LPCSTR name, DWORD access, uintptr_t base)
    {
        // Every attempt records its name and access, even refused ones.
        fake->log.push_back(call);
        const std::string n = name ? name : "";
        fake->object_names.push_back(n);
        fake->open_access.push_back(access);
        // Refusal is checked before existence, so a refused name reports access denied even if it
        // exists.
        if (fake->refused_objects.count(n) != 0) {
            fake->last_error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        if (fake->existing_objects.count(n) == 0) {
            fake->last_error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        return reinterpret_cast<HANDLE>(base + ++fake->next_handle_);
    }
    static HANDLE CreateNamed(const char *call, LPSECURITY_ATTRIBUTES security, LPCSTR name,
                              uintptr_t base)
    {
        fake->log.push_back(call);
        const std::string n = name ? name : "";
        const bool refused = fake->refused_objects.count(n) != 0 ||
                             (base == 0x4000 && fake->plain_user && n.rfind("Global\\", 0) == 0);
        if (refused) {
            fake->last_error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        FakeWin32::Created created{n, {}};
        PACL dacl = nullptr;
        BOOL present = FALSE, defaulted = FALSE;
        if (security != nullptr && security->lpSecurityDescriptor != nullptr &&
            GetSecurityDescriptorDacl(security->lpSecurityDescriptor, &present, &dacl, &defaulted) &&
            present && dacl != nullptr) {
            // Only ACCESS_ALLOWED entries are kept, as string SIDs with their masks; other ACE
            // types are skipped.
            for (DWORD i = 0; i < dacl->AceCount; ++i) {
                void *ace = nullptr;
                if (!GetAce(dacl, i, &ace))
                    continue;
                auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
                char *sid = nullptr;
                if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                    ConvertSidToStringSidA(&allowed->SidStart, &sid)) {
                    created.aces.emplace_back(sid, allowed->Mask);
                    LocalFree(sid);
                }
            }
        }
        fake->created.push_back(created);
        // Once created, the name stays open-able for the rest of the fake's life.
        fake->existing_objects.insert(n);
        // last_error is cleared even if the name already existed, so ERROR_ALREADY_EXISTS is never
        // reported.
        fake->last_error = 0;
        return reinterpret_cast<HANDLE>(base + ++fake->next_handle_);
    }
    static HANDLE WINAPI OpenMutex(DWORD access, BOOL, LPCSTR name)
    {
        return OpenNamed("OpenMutexA", name, access, 0x3000);
    }
    static HANDLE WINAPI Mutex(LPSECURITY_ATTRIBUTES security, BOOL, LPCSTR name)
    {
        return CreateNamed("CreateMutexA", security, name, 0x3000);
    }
    static BOOL WINAPI Release(HANDLE)
    {
        fake->log.push_back("ReleaseMutex");
        return TRUE;
    }
    static HANDLE WINAPI OpenMapping(DWORD access, BOOL, LPCSTR name)
    {
        return OpenNamed("OpenFileMappingA", name, access, 0x4000);
    }
    static HANDLE WINAPI Mapping(HANDLE, LPSECURITY_ATTRIBUTES security, DWORD, DWORD, DWORD,
                                 LPCSTR name)
    {
        return CreateNamed("CreateFileMappingA", security, name, 0x4000);
    }
    static LPVOID WINAPI Map(HANDLE, DWORD, DWORD, DWORD, SIZE_T)
    {
        fake->log.push_back("MapViewOfFile");
        // Every mapping view is the same shared_view buffer, whatever handle or size is given.
        return fake->shared_view;
    }
    static BOOL WINAPI Unmap(LPCVOID)
    {
        fake->log.push_back("UnmapViewOfFile");
        return TRUE;
    }

    static BOOLEAN NTAPI SetFeature(HANDLE device, PVOID report, ULONG length)
    {
        fake->log.push_back("HidD_SetFeature");
        fake->feature_handles.push_back(device);
        const auto *bytes = static_cast<const unsigned char *>(report);
        // The report bytes are copied so tests can inspect each feature report sent.
        fake->features_set.emplace_back(bytes, bytes + length);
        return TRUE;
    }
    static BOOLEAN NTAPI GetFeature(HANDLE device, PVOID report, ULONG length)
    {
        fake->log.push_back("HidD_GetFeature");
        fake->feature_handles.push_back(device);
        // Succeeds only when feature_in has exactly the requested length; any other length fails
        // with feature_error.
        if (fake->feature_in.size() != length) {
            fake->last_error = fake->feature_error;
            return FALSE;
        }
        std::memcpy(report, fake->feature_in.data(), length);
        return TRUE;
    }
    static BOOLEAN NTAPI ProductString(HANDLE device, PVOID buffer, ULONG length)
    {
        fake->log.push_back("HidD_GetProductString");
        fake->feature_handles.push_back(device);
        // The size counts the wide terminator; an empty product or a too-small buffer fails
        // without setting last_error.
        const size_t bytes = (fake->product.size() + 1) * sizeof(wchar_t);
        if (fake->product.empty() || bytes > length)
            return FALSE;
        std::memcpy(buffer, fake->product.c_str(), bytes);
        return TRUE;
    }
};

// sizeof counts the literal's implicit NUL, which with the explicit one gives the double
// terminator of a REG_MULTI_SZ.
static const char default_ids[] = "HID\\VID_04D8&PID_003F&REV_0002\0HID\\VID_04D8&PID_003F\0";

// Positional initialization: entries must follow the member order of prl_win32_api.
static const prl_win32_api fake_table = {
    FakeCalls::ClassDevs, FakeCalls::EnumInterfaces, FakeCalls::EnumInfo, FakeCalls::Property,
    FakeCalls::Detail,    FakeCalls::Destroy,        FakeCalls::Open,     FakeCalls::Write,
    FakeCalls::Read,      FakeCalls::Close,          FakeCalls::LastError, FakeCalls::Event,
    FakeCalls::WaitFor,   FakeCalls::Cancel,         FakeCalls::Overlapped, FakeCalls::OpenMutex,
    FakeCalls::Mutex,     FakeCalls::Release,        FakeCalls::OpenMapping, FakeCalls::Mapping,
    FakeCalls::Map,       FakeCalls::Unmap,          FakeCalls::SetFeature, FakeCalls::GetFeature,
    FakeCalls::ProductString,
};

// Signals every stuck event so later waits on them return WAIT_OBJECT_0; the entries stay in
// stuck.
void FakeWin32::FinishStuckTransfers()
{
    for (auto &transfer : stuck)
        transfer.second = true;
}

// Defaults: one interface found, every transfer Complete, the computed detail size, and no
// scribbling; saved_ captures prl_win32 before the constructor body replaces it.
FakeWin32::FakeWin32()
    : list_handle(reinterpret_cast<HDEVINFO>(static_cast<uintptr_t>(0x1000))),
      last_error(0),
      interfaces(1),
      error_after_last(ERROR_NO_MORE_ITEMS),
      stale_error_on_found(0),
      hardware_ids(default_ids, sizeof default_ids) /* both NULs at the end */,
      property_read_result(TRUE),
      device_path("\\\\?\\hid#vid_04d8&pid_003f#6&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"),
      detail_size_reported(kComputedDetailSize),
      detail_fetch_result(TRUE),
      default_step(IoStep::Complete),
      incoming{},
      scribble_on_cancel(false),
      event_creation_fails(false),
      saved_(prl_win32)
{
    fake = this;
    prl_win32 = &fake_table;
}

// Restores the table that was active before this fake, then clears the instance pointer.
FakeWin32::~FakeWin32()
{
    prl_win32 = saved_;
    fake = nullptr;
}
