/*
 * win32_api.cpp - the default table of Win32 functions: the real ones.
 */
#include "win32_api.h"

const GUID prl_hid_interface_class = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Entries are matched to the fields of prl_win32_api by position, so they must follow its order;
// OpenMutexA and OpenFileMappingA share one signature, so swapping those two would still compile.
const prl_win32_api prl_win32_system = {
    SetupDiGetClassDevsA,
    SetupDiEnumDeviceInterfaces,
    SetupDiEnumDeviceInfo,
    SetupDiGetDeviceRegistryPropertyA,
    SetupDiGetDeviceInterfaceDetailA,
    SetupDiDestroyDeviceInfoList,
    CreateFileA,
    WriteFile,
    ReadFile,
    CloseHandle,
    GetLastError,
    CreateEventA,
    WaitForSingleObject,
    CancelIo,
    GetOverlappedResult,
    OpenMutexA,
    CreateMutexA,
    ReleaseMutex,
    OpenFileMappingA,
    CreateFileMappingA,
    MapViewOfFile,
    UnmapViewOfFile,
    HidD_SetFeature,
    HidD_GetFeature,
    HidD_GetProductString,
};

// Only the pointer can be reassigned; every table it points at stays const.
const prl_win32_api *prl_win32 = &prl_win32_system;
