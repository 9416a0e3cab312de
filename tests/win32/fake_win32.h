/*
 * fake_win32.h - a recording stand-in for the Win32 table of the backend.
 *
 * FakeWin32 installs itself as prl_win32 for its lifetime. Each call is
 * recorded with its arguments (and, for in-records, the cbSize seen at the
 * moment of the call), appended to a call log in order, and answered from
 * the scripted fields below.
 */
#ifndef PURLANE_TESTS_FAKE_WIN32_H
#define PURLANE_TESTS_FAKE_WIN32_H

#include <deque>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "device.h"
#include "win32_api.h"

/* How one scripted ReadFile or WriteFile behaves. */
enum class IoStep {
    Complete,        /* returns TRUE at once with all 65 bytes */
    PendingComplete, /* ERROR_IO_PENDING, then completes within the wait */
    PendingForever,  /* ERROR_IO_PENDING and never completes until cancelled */
    Fail,            /* returns FALSE with ERROR_DEVICE_NOT_CONNECTED */
    Short,           /* returns TRUE with fewer than 65 bytes */
    DoneAtCancel,    /* ERROR_IO_PENDING; completes with all 65 bytes just as
                        it is cancelled, before the cancel takes effect */
    CancelNeverEnds, /* ERROR_IO_PENDING; a cancel does not complete it, only
                        FinishStuckTransfers does, later */
};

struct FakeWin32 {
    FakeWin32();
    ~FakeWin32();
    FakeWin32(const FakeWin32 &) = delete;
    FakeWin32 &operator=(const FakeWin32 &) = delete;

    /* ---- recorded calls ---- */
    std::vector<std::string> log; /* function names in call order */

    struct ClassDevs { GUID guid; bool guid_null; PCSTR enumerator; HWND parent; DWORD flags; };
    struct EnumIface { HDEVINFO list; PSP_DEVINFO_DATA device; GUID guid; bool guid_null;
                       DWORD index; PSP_DEVICE_INTERFACE_DATA record; DWORD cb_size; };
    struct EnumInfo { HDEVINFO list; DWORD index; PSP_DEVINFO_DATA record; DWORD cb_size; };
    struct Property { HDEVINFO list; PSP_DEVINFO_DATA device; DWORD property; PDWORD value_type;
                      PBYTE buffer; DWORD buffer_size; PDWORD required; DWORD required_before; };
    struct Detail { HDEVINFO list; PSP_DEVICE_INTERFACE_DATA iface;
                    PSP_DEVICE_INTERFACE_DETAIL_DATA_A block; DWORD block_cb_size; DWORD size;
                    PDWORD required; DWORD required_before; PSP_DEVINFO_DATA device; };
    struct Open { std::string path; DWORD access; DWORD share; LPSECURITY_ATTRIBUTES security;
                  DWORD disposition; DWORD flags; HANDLE template_file; };
    struct Io { HANDLE file; const void *data; std::vector<unsigned char> content; DWORD length;
                LPDWORD count; DWORD count_before; LPOVERLAPPED overlapped; HANDLE event; };
    struct Wait { HANDLE object; DWORD ms; };
    struct Result { HANDLE file; LPOVERLAPPED overlapped; DWORD count_before; BOOL wait; };

    std::vector<ClassDevs> class_devs;
    std::vector<EnumIface> enum_ifaces;
    std::vector<EnumInfo> enum_infos;
    std::vector<Property> properties;
    std::vector<Detail> details;
    std::vector<HDEVINFO> destroyed;
    std::vector<Open> opens;
    std::vector<Io> writes, reads;
    std::vector<HANDLE> closed, cancelled, events;
    std::vector<Wait> waits;
    std::vector<Result> results;
    std::vector<std::string> object_names; /* named mutexes and mappings, as first opened */
    std::vector<DWORD> open_access;        /* the rights each open asked for */
    struct Created { std::string name; std::vector<std::pair<std::string, DWORD>> aces; };
    std::vector<Created> created;          /* objects made, with their DACL (SID, rights) */

    /* ---- script ---- */
    HDEVINFO list_handle;        /* what SetupDiGetClassDevsA returns */
    DWORD last_error;            /* what GetLastError returns */
    unsigned interfaces;         /* indexes below this are found */
    DWORD error_after_last;      /* last error set when an index is not found */
    DWORD stale_error_on_found;  /* last error left behind by a found interface */
    std::string hardware_ids;    /* property value, NULs included */
    BOOL property_read_result;
    std::string device_path;
    static constexpr DWORD kComputedDetailSize = 0xFFFFFFFFu;
    DWORD detail_size_reported;  /* default: offsetof(DevicePath) + path + NUL */
    BOOL detail_fetch_result;
    std::deque<HANDLE> open_results; /* empty: a fresh handle per open */
    std::deque<IoStep> write_steps, read_steps; /* empty: default_step */
    IoStep default_step;
    unsigned char incoming[PRL_REPORT_SIZE]; /* what a completed read delivers */
    bool scribble_on_cancel;     /* a cancelled read writes 0xEE into its buffer */
    bool event_creation_fails;
    unsigned char shared_view[64] = {}; /* what MapViewOfFile hands out */
    std::set<std::string> existing_objects; /* named objects that exist */
    std::set<std::string> refused_objects;  /* named objects that refuse this program */
    bool plain_user = false; /* may not make mappings in Global\\ (no privilege) */
    /* hid.dll: the product string every device reports (empty: the call
     * fails), the feature reports set, and what a get-feature delivers. */
    std::wstring product;
    std::vector<std::vector<unsigned char>> features_set;
    std::vector<HANDLE> feature_handles; /* the handle of each feature call */
    std::vector<unsigned char> feature_in; /* empty: the get fails */
    DWORD feature_error = ERROR_GEN_FAILURE; /* last error of a failed call */

    /* The system finally completes every CancelNeverEnds transfer so far:
     * their events are set from now on. */
    void FinishStuckTransfers();
    /* Events of CancelNeverEnds transfers, and whether the system finished
     * them (their event set). */
    std::map<HANDLE, bool> stuck;

  private:
    friend struct FakeCalls;
    struct Pending { HANDLE file; LPOVERLAPPED overlapped; unsigned char *buffer; bool reading;
                     IoStep step; bool done; bool cancelled; DWORD transferred; bool aborted; };
    Pending pending_{};
    unsigned next_handle_ = 0;
    const prl_win32_api *saved_;
};

#endif
