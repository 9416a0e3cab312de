/*
 * Purlane.dll loads, offers its exports and unloads: its entry point accepts
 * process and thread notifications (a FALSE on attach would fail the load).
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
    for (const char *name : {"PRL_Connect", "PRL_Disconnect", "PRL_GetSerialNumber",
                             "PRL_GetVersion", "PRL_ReadRele", "PRL_WriteRele"})
        EXPECT_NE(reinterpret_cast<void *>(GetProcAddress(dll, name)), nullptr) << name;

    /* A thread started and ended while the library is loaded. */
    HANDLE thread = CreateThread(nullptr, 0, Idle, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(thread);

    EXPECT_TRUE(FreeLibrary(dll));
}
