/*
 * Purlane.dll loads, offers its exports and unloads: its entry point accepts
 * process and thread notifications (a FALSE on attach would fail the load).
 * The six functions are exported by their plain names, with the ordinals 1
 * to 6 in the alphabetical order of those names; the module API follows
 * them, undecorated, and nothing else is exported.
 */
#include <gtest/gtest.h>

#include <windows.h>

namespace {

DWORD WINAPI Idle(LPVOID)
{
    return 0;
}

} // namespace

TEST(PurlaneDll, LoadsThroughThreadNotificationsAndUnloads)
{
    HMODULE dll = LoadLibraryA(PURLANE_DLL_PATH);
    ASSERT_NE(dll, nullptr) << PURLANE_DLL_PATH << " error " << GetLastError();
    const char *const names[] = {"PRL_Connect", "PRL_Disconnect", "PRL_GetSerialNumber",
                                 "PRL_GetVersion", "PRL_ReadRele", "PRL_WriteRele"};
    for (WORD ordinal = 1; ordinal <= 6; ordinal++) {
        const char *name = names[ordinal - 1];
        FARPROC byName = GetProcAddress(dll, name);
        EXPECT_NE(reinterpret_cast<void *>(byName), nullptr) << name;
        EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal))),
                  reinterpret_cast<void *>(byName))
            << "ordinal " << ordinal << " is not " << name;
    }
    const char *const more[] = {"prl_close",        "prl_get_relay",   "prl_get_serial",
                                "prl_get_version",  "prl_list_modules", "prl_module_path",
                                "prl_open_first",   "prl_open_path",   "prl_open_serial",
                                "prl_set_relay",    "prl_strerror",    "prl_result_name",
                                "prl_list_boards",  "prl_module_kind", "prl_module_relays",
                                "prl_kind_name",    "prl_get_relays",  "prl_set_all",
                                "prl_open_only"};
    WORD ordinal = 7;
    for (const char *name : more) {
        FARPROC byName = GetProcAddress(dll, name);
        EXPECT_NE(reinterpret_cast<void *>(byName), nullptr) << name;
        EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal))),
                  reinterpret_cast<void *>(byName))
            << "ordinal " << ordinal << " is not " << name;
        ++ordinal;
    }
    EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal))), nullptr)
        << "exports beyond the module API";

    /* A thread started and ended while the library is loaded. */
    HANDLE thread = CreateThread(nullptr, 0, Idle, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(thread);

    EXPECT_TRUE(FreeLibrary(dll));
}
