/*
 * win32_api.h - the Win32 functions the Windows backend calls, as a table.
 *
 * backend_win32.cpp calls SetupAPI, kernel32 and hid.dll only through prl_win32, which
 * points at prl_win32_system (the real functions) unless a test installs a
 * table of its own to record the arguments and script the results. Swap the
 * pointer only while no backend call is running, and put it back afterwards.
 */
#ifndef PURLANE_WIN32_API_H
#define PURLANE_WIN32_API_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <setupapi.h>
/* MinGW's hidsdi.h declares its functions without C linkage. */
#ifdef __cplusplus
extern "C" {
#endif
#include <hidsdi.h>
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct prl_win32_api {
    /* SetupAPI: the list of present HID interfaces and what it says of them */
    HDEVINFO (WINAPI *SetupDiGetClassDevsA)(const GUID *class_guid, PCSTR enumerator,
                                            HWND parent, DWORD flags);
    BOOL (WINAPI *SetupDiEnumDeviceInterfaces)(HDEVINFO list, PSP_DEVINFO_DATA device,
                                               const GUID *class_guid, DWORD index,
                                               PSP_DEVICE_INTERFACE_DATA iface);
    BOOL (WINAPI *SetupDiEnumDeviceInfo)(HDEVINFO list, DWORD index, PSP_DEVINFO_DATA device);
    BOOL (WINAPI *SetupDiGetDeviceRegistryPropertyA)(HDEVINFO list, PSP_DEVINFO_DATA device,
                                                     DWORD property, PDWORD value_type,
                                                     PBYTE buffer, DWORD buffer_size,
                                                     PDWORD required_size);
    BOOL (WINAPI *SetupDiGetDeviceInterfaceDetailA)(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA iface,
                                                    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                                    DWORD detail_size, PDWORD required_size,
                                                    PSP_DEVINFO_DATA device);
    BOOL (WINAPI *SetupDiDestroyDeviceInfoList)(HDEVINFO list);

    /* kernel32: the two channels and the bounded report transfers on them */
    HANDLE (WINAPI *CreateFileA)(LPCSTR path, DWORD access, DWORD share,
                                 LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                 DWORD flags, HANDLE template_file);
    BOOL (WINAPI *WriteFile)(HANDLE file, LPCVOID data, DWORD length, LPDWORD written,
                             LPOVERLAPPED overlapped);
    BOOL (WINAPI *ReadFile)(HANDLE file, LPVOID data, DWORD length, LPDWORD read,
                            LPOVERLAPPED overlapped);
    BOOL (WINAPI *CloseHandle)(HANDLE object);
    DWORD (WINAPI *GetLastError)(void);
    HANDLE (WINAPI *CreateEventA)(LPSECURITY_ATTRIBUTES security, BOOL manual_reset,
                                  BOOL initial_state, LPCSTR name);
    DWORD (WINAPI *WaitForSingleObject)(HANDLE object, DWORD milliseconds);
    BOOL (WINAPI *CancelIo)(HANDLE file);
    BOOL (WINAPI *GetOverlappedResult)(HANDLE file, LPOVERLAPPED overlapped,
                                       LPDWORD transferred, BOOL wait);

    /* kernel32: the module's exchange lock and the bytes its holders share */
    HANDLE (WINAPI *OpenMutexA)(DWORD access, BOOL inherit, LPCSTR name);
    HANDLE (WINAPI *CreateMutexA)(LPSECURITY_ATTRIBUTES security, BOOL initial_owner,
                                  LPCSTR name);
    BOOL (WINAPI *ReleaseMutex)(HANDLE mutex);
    HANDLE (WINAPI *OpenFileMappingA)(DWORD access, BOOL inherit, LPCSTR name);
    HANDLE (WINAPI *CreateFileMappingA)(HANDLE file, LPSECURITY_ATTRIBUTES security,
                                        DWORD protect, DWORD size_high, DWORD size_low,
                                        LPCSTR name);
    LPVOID (WINAPI *MapViewOfFile)(HANDLE mapping, DWORD access, DWORD offset_high,
                                   DWORD offset_low, SIZE_T bytes);
    BOOL (WINAPI *UnmapViewOfFile)(LPCVOID view);

    /* hid.dll: feature reports and the product string */
    BOOLEAN (NTAPI *HidD_SetFeature)(HANDLE device, PVOID report, ULONG length);
    BOOLEAN (NTAPI *HidD_GetFeature)(HANDLE device, PVOID report, ULONG length);
    BOOLEAN (NTAPI *HidD_GetProductString)(HANDLE device, PVOID buffer, ULONG length);
} prl_win32_api;

/** The real SetupAPI and kernel32 functions. */
extern const prl_win32_api prl_win32_system;

/** The table the backend calls through; &prl_win32_system by default. */
extern const prl_win32_api *prl_win32;

/** The HID device interface class, {4D1E55B2-F16F-11CF-88CB-001111000030}.
 *  Defined here so that the library needs no HID import library. */
extern const GUID prl_hid_interface_class;

#ifdef __cplusplus
}
#endif

#endif /* PURLANE_WIN32_API_H */
