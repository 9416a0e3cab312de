/*
 * PRL_Connect over the real Windows backend on a system without the module
 * (Wine's own HID interfaces, or none). The Win32 table is wrapped by a spy
 * that forwards every call to the real function and counts a few of them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "internal.h"
#include "purlane.h"
#include "win32_api.h"

namespace {

struct Spy {
    int lists = 0, destroys = 0, opens = 0, writes = 0, reads = 0;
    std::vector<HANDLE> closed;
} spy;

HDEVINFO WINAPI SpyClassDevs(const GUID *g, PCSTR e, HWND w, DWORD f)
{
    ++spy.lists;
    return prl_win32_system.SetupDiGetClassDevsA(g, e, w, f);
}
BOOL WINAPI SpyDestroy(HDEVINFO l)
{
    ++spy.destroys;
    return prl_win32_system.SetupDiDestroyDeviceInfoList(l);
}
HANDLE WINAPI SpyOpen(LPCSTR p, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD d, DWORD f,
                      HANDLE t)
{
    ++spy.opens;
    return prl_win32_system.CreateFileA(p, a, s, sa, d, f, t);
}
BOOL WINAPI SpyWrite(HANDLE h, LPCVOID b, DWORD n, LPDWORD c, LPOVERLAPPED o)
{
    ++spy.writes;
    return prl_win32_system.WriteFile(h, b, n, c, o);
}
BOOL WINAPI SpyRead(HANDLE h, LPVOID b, DWORD n, LPDWORD c, LPOVERLAPPED o)
{
    ++spy.reads;
    return prl_win32_system.ReadFile(h, b, n, c, o);
}
BOOL WINAPI SpyClose(HANDLE h)
{
    spy.closed.push_back(h);
    return prl_win32_system.CloseHandle(h);
}

struct RealConnect : ::testing::Test {
    prl_win32_api table = prl_win32_system;
    const prl_win32_api *saved = prl_win32;

    void SetUp() override
    {
        spy = Spy();
        table.SetupDiGetClassDevsA = SpyClassDevs;
        table.SetupDiDestroyDeviceInfoList = SpyDestroy;
        table.CreateFileA = SpyOpen;
        table.WriteFile = SpyWrite;
        table.ReadFile = SpyRead;
        table.CloseHandle = SpyClose;
        prl_win32 = &table;
    }
    void TearDown() override { prl_win32 = saved; }
};

/* A real handle to stand in for an earlier connection's channel. */
prl_channel OpenNul()
{
    HANDLE h = prl_win32_system.CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return reinterpret_cast<prl_channel>(h);
}

} // namespace

TEST_F(RealConnect, NoModuleGivesZeroAndLeavesTheLibraryIdle)
{
    /* Only where the system is known to hold no module (the Wine setups). */
    if (std::getenv("PURLANE_TEST_HID") == nullptr)
        GTEST_SKIP() << "PURLANE_TEST_HID not set: the module may be attached";

    /* As if an earlier connection were still open. */
    prl_channel old_write = OpenNul();
    prl_channel old_read = OpenNul();
    purlane::core::ProcessWide().module.Adopt(old_write, old_read);
    purlane::core::ProcessWide().connected = 1;

    EXPECT_EQ(PRL_Connect(), 0);

    EXPECT_EQ(Connected(), 0);
    EXPECT_EQ(WriteHandle(), nullptr);
    EXPECT_EQ(ReadHandle(), nullptr);
    ASSERT_EQ(spy.closed.size(), 2u) << "the earlier channels, and nothing else";
    EXPECT_EQ(spy.closed[0], reinterpret_cast<HANDLE>(old_write));
    EXPECT_EQ(spy.closed[1], reinterpret_cast<HANDLE>(old_read));
    EXPECT_EQ(spy.lists, 1);
    EXPECT_EQ(spy.destroys, 1);
    EXPECT_EQ(spy.opens, 0) << "no device matched, so nothing is opened";
    EXPECT_EQ(spy.writes + spy.reads, 0);

    /* Idle: nothing to disconnect, and commands do no I/O. */
    EXPECT_EQ(PRL_Disconnect(), 0);
    EXPECT_EQ(PRL_GetVersion(), 0);
    EXPECT_EQ(spy.writes + spy.reads, 0);
}
