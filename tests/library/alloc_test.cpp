// Heap use of the library, seen through the allocator wrapped at link time
// (-Wl,--wrap=malloc,...): only calls from the library's own objects and this
// file reach the wrappers.
#include <cstdlib>

#include "fixture.h"

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);

static unsigned g_allocations;
static bool g_failNext;

void *__wrap_malloc(size_t n)
{
    g_allocations++;
    if (g_failNext) {
        g_failNext = false;
        return nullptr;
    }
    return __real_malloc(n);
}
void *__wrap_calloc(size_t n, size_t m)
{
    g_allocations++;
    return __real_calloc(n, m);
}
void *__wrap_realloc(void *p, size_t n)
{
    g_allocations++;
    return __real_realloc(p, n);
}
}

namespace {

TEST_F(Library, CommandCallsAllocateNothing)
{
    Reach(State::Ready);
    unsigned char serial[PRL_SERIAL_MAX];
    g_allocations = 0;
    for (int i = 0; i < 100; i++) {
        PRL_GetVersion();
        PRL_GetSerialNumber(serial);
        PRL_ReadRele(1);
        PRL_WriteRele(2, 1);
    }
    EXPECT_EQ(g_allocations, 0u);
}

TEST_F(Library, ConnectAllocatesOneTemporaryBlock)
{
    g_allocations = 0;
    ASSERT_EQ(PRL_Connect(), 1);
    EXPECT_EQ(g_allocations, 1u);
}

// The detail block cannot be had: 0, found but nothing opened (Incomplete).
TEST_F(Library, DetailAllocationFailureLeavesIncomplete)
{
    g_failNext = true;
    EXPECT_EQ(PRL_Connect(), 0);
    EXPECT_FALSE(g_failNext);
    EXPECT_EQ(Connected(), 1);
    EXPECT_EQ(WriteHandle(), nullptr);
    EXPECT_EQ(ReadHandle(), nullptr);
    EXPECT_EQ(record().write_opens, 0u);
    EXPECT_EQ(PRL_Disconnect(), 0);
    EXPECT_EQ(PRL_Connect(), 1);
}

} // namespace
