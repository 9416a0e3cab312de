/*
 * The Windows backend against a recording fake of SetupAPI and kernel32:
 * what each call is given, how results are judged, and the bounded I/O.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <vector>

#include "device.h"
#include "fake_win32.h"

namespace {

/* {4D1E55B2-F16F-11CF-88CB-001111000030} as it lies in memory. */
const unsigned char kHidGuidBytes[16] = {0xB2, 0x55, 0x1E, 0x4D, 0x6F, 0xF1, 0xCF, 0x11,
                                         0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30};

// Compares the raw 16 bytes, so the table above must hold the GUID's first three fields in the
// byte order they take in memory, not in the order of its written form.
bool IsHidGuid(const GUID &guid)
{
    // memcmp over 16 bytes is only a full comparison when GUID has no padding or extra members; a
    // different size stops the build instead of comparing the wrong bytes.
    static_assert(sizeof(GUID) == 16, "GUID layout");
    return std::memcmp(&guid, kHidGuidBytes, 16) == 0;
}

#if defined(_WIN32) && !defined(_WIN64)
// On 32-bit Windows the SetupAPI records are packed, so their cbSize values are fixed numbers.
// Pinning them here makes the test fail to build when the headers are packed otherwise, instead of
// quietly comparing against a wrong sizeof.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "32-bit interface record");
static_assert(sizeof(SP_DEVINFO_DATA) == 28, "32-bit device record");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5, "32-bit detail record");
// The cbSize values the backend must store in each record before handing it to SetupAPI on a
// 32-bit build.
const DWORD kInterfaceCb = 28, kDeviceCb = 28, kDetailCb = 5;
#else
// On other builds the expected cbSize is simply the size of each record as the headers declare it.
const DWORD kInterfaceCb = sizeof(SP_DEVICE_INTERFACE_DATA);
const DWORD kDeviceCb = sizeof(SP_DEVINFO_DATA);
const DWORD kDetailCb = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
#endif

// Where DevicePath begins inside a detail block; the path the backend returns must point here
// inside the caller's block.
const DWORD kPathAt = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

} // namespace

/* ---------------------------------------------------------------- discovery */

/* One walk through the seam in discovery's order, every argument checked. */
TEST(Win32Discovery, PassesExactlyTheDocumentedArguments)
{
    FakeWin32 fake;

    // Taking a list must issue exactly one SetupDiGetClassDevs call, recorded in class_devs with
    // every argument.
    prl_dev_list *list = prl_dev_get_list();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(fake.class_devs.size(), 1u);
    EXPECT_FALSE(fake.class_devs[0].guid_null);
    EXPECT_TRUE(IsHidGuid(fake.class_devs[0].guid));
    EXPECT_EQ(fake.class_devs[0].enumerator, nullptr);
    EXPECT_EQ(fake.class_devs[0].parent, nullptr);
    // 0x12 is DIGCF_PRESENT (0x02) with DIGCF_DEVICEINTERFACE (0x10): present devices only, listed
    // by interface class. The literal and the named form are both checked, so a header that
    // defines the flags differently is caught.
    EXPECT_EQ(fake.class_devs[0].flags, 0x12u);
    EXPECT_EQ(fake.class_devs[0].flags, static_cast<DWORD>(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));

    prl_dev_interface *iface = nullptr;
    // Index 0 of a fresh list; the fake records the interface call so each of its arguments can be
    // checked below.
    ASSERT_EQ(prl_dev_enum_interface(list, 0, &iface), PRL_ENUM_FOUND);
    ASSERT_NE(iface, nullptr);
    ASSERT_EQ(fake.enum_ifaces.size(), 1u);
    const FakeWin32::EnumIface &e = fake.enum_ifaces[0];
    EXPECT_EQ(e.list, fake.list_handle);
    EXPECT_EQ(e.device, nullptr);
    EXPECT_FALSE(e.guid_null);
    EXPECT_TRUE(IsHidGuid(e.guid));
    EXPECT_EQ(e.index, 0u);
    // SetupAPI rejects a record whose cbSize is not the exact record size, so the backend must set
    // it before the call.
    EXPECT_EQ(e.cb_size, kInterfaceCb);
    /* The seam's interface is the very record SetupAPI filled. */
    EXPECT_EQ(static_cast<void *>(e.record), static_cast<void *>(iface));

    // The device record at the same index; its pointer must be the very record SetupAPI filled,
    // not a copy.
    prl_dev_record *device = prl_dev_enum_device(list, 0);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(fake.enum_infos.size(), 1u);
    EXPECT_EQ(fake.enum_infos[0].list, fake.list_handle);
    EXPECT_EQ(fake.enum_infos[0].index, 0u);
    EXPECT_EQ(fake.enum_infos[0].cb_size, kDeviceCb);
    EXPECT_EQ(static_cast<void *>(fake.enum_infos[0].record), static_cast<void *>(device));

    // Reading the length is the first of two property calls: a sizing call with a null buffer and
    // size 0, whose required-size result is the length.
    uint32_t length = prl_dev_hardware_id_length(list, device);
    EXPECT_EQ(length, fake.hardware_ids.size());
    // The 'Z' sentinel lets ids[length] show whether the second call wrote past the length it was
    // given.
    std::vector<char> ids(2048, 'Z');
    EXPECT_EQ(prl_dev_read_hardware_id(list, device, ids.data(), length), 1);
    EXPECT_EQ(std::memcmp(ids.data(), fake.hardware_ids.data(), length), 0);
    EXPECT_EQ(ids[length], 'Z') << "wrote past the given length";
    ASSERT_EQ(fake.properties.size(), 2u);
    for (const FakeWin32::Property &p : fake.properties) {
        EXPECT_EQ(p.list, fake.list_handle);
        EXPECT_EQ(static_cast<void *>(p.device), static_cast<void *>(device));
        // SPDRP_HARDWAREID is property 1; both the number and the name are checked, for the same
        // reason as the flags above.
        EXPECT_EQ(p.property, 1u);
        EXPECT_EQ(p.property, static_cast<DWORD>(SPDRP_HARDWAREID));
        EXPECT_NE(p.value_type, nullptr);
    }
    EXPECT_EQ(fake.properties[0].buffer, nullptr);
    EXPECT_EQ(fake.properties[0].buffer_size, 0u);
    ASSERT_NE(fake.properties[0].required, nullptr);
    // The required-size variable is zeroed before the sizing call, so a call that never writes it
    // reads as length 0 rather than as stale stack contents.
    EXPECT_EQ(fake.properties[0].required_before, 0u);
    EXPECT_EQ(fake.properties[1].buffer, reinterpret_cast<PBYTE>(ids.data()));
    EXPECT_EQ(fake.properties[1].buffer_size, length);
    EXPECT_EQ(fake.properties[1].required, nullptr);

    // Required size is the path's offset plus its characters plus one NUL; for example a
    // 30-character path at offset 4 needs 35 bytes.
    uint32_t size = prl_dev_detail_size(list, iface);
    EXPECT_EQ(size, kPathAt + fake.device_path.size() + 1);
    std::vector<char> block(size);
    const char *path = prl_dev_fetch_detail(list, iface, block.data(), size);
    ASSERT_NE(path, nullptr);
    // The path is returned in place inside the caller's block, not copied, so it lives only as
    // long as that block.
    EXPECT_EQ(path, block.data() + kPathAt);
    EXPECT_EQ(std::string(path), fake.device_path);
    ASSERT_EQ(fake.details.size(), 2u);
    for (const FakeWin32::Detail &d : fake.details) {
        EXPECT_EQ(d.list, fake.list_handle);
        EXPECT_EQ(static_cast<void *>(d.iface), static_cast<void *>(iface));
        EXPECT_EQ(d.device, nullptr);
    }
    EXPECT_EQ(fake.details[0].block, nullptr);
    EXPECT_EQ(fake.details[0].size, 0u);
    ASSERT_NE(fake.details[0].required, nullptr);
    EXPECT_EQ(fake.details[0].required_before, 0u);
    EXPECT_EQ(static_cast<void *>(fake.details[1].block), static_cast<void *>(block.data()));
    EXPECT_EQ(fake.details[1].size, size);
    EXPECT_EQ(fake.details[1].required, nullptr);
    // The cbSize written into the block must be the fixed record size, not the block size;
    // SetupAPI rejects the larger value.
    EXPECT_EQ(fake.details[1].block_cb_size, kDetailCb);

    prl_dev_destroy_list(list);
    // Destroying the list releases the same handle SetupDiGetClassDevs returned, exactly once.
    ASSERT_EQ(fake.destroyed.size(), 1u);
    EXPECT_EQ(fake.destroyed[0], fake.list_handle);
}

// Every enumeration call must carry a cbSize again, because the record may have been overwritten
// by the previous index.
TEST(Win32Discovery, RecordsAreRenewedForEachIndex)
{
    FakeWin32 fake;
    fake.interfaces = 3;
    prl_dev_list *list = prl_dev_get_list();
    ASSERT_NE(list, nullptr);
    prl_dev_interface *iface = nullptr;
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(prl_dev_enum_interface(list, i, &iface), PRL_ENUM_FOUND);
        prl_dev_enum_device(list, i);
    }
    // With three interfaces, index 3 ends the walk: four interface calls (three found, one past
    // the end) but only three device calls.
    EXPECT_EQ(prl_dev_enum_interface(list, 3, &iface), PRL_ENUM_NO_MORE);
    ASSERT_EQ(fake.enum_ifaces.size(), 4u);
    ASSERT_EQ(fake.enum_infos.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fake.enum_ifaces[i].index, i);
        EXPECT_EQ(fake.enum_ifaces[i].cb_size, kInterfaceCb);
        EXPECT_EQ(fake.enum_infos[i].index, i);
        EXPECT_EQ(fake.enum_infos[i].cb_size, kDeviceCb);
    }
    prl_dev_destroy_list(list);
}

TEST(Win32Discovery, NoListFromThePlatformIsNull)
{
    FakeWin32 fake;
    // An invalid list handle from the platform yields no list, and nothing is destroyed for it.
    fake.list_handle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(prl_dev_get_list(), nullptr);
    EXPECT_TRUE(fake.destroyed.empty());
}

// Each round takes and destroys its own list; the counts below show neither round reused or
// skipped a platform call.
TEST(Win32Discovery, ListCanBeTakenAgainAfterItIsDestroyed)
{
    FakeWin32 fake;
    for (int round = 0; round < 2; ++round) {
        prl_dev_list *list = prl_dev_get_list();
        ASSERT_NE(list, nullptr) << "round " << round;
        prl_dev_destroy_list(list);
    }
    EXPECT_EQ(fake.class_devs.size(), 2u);
    EXPECT_EQ(fake.destroyed.size(), 2u);
}

/* The call's own result decides; the last error only tells failures apart. */
TEST(Win32Discovery, EnumerationResultIsJudgedByTheCallFirst)
{
    // stale_error_on_found is a last error the platform leaves set even though the call succeeded;
    // error_after_last is the error the call past the end reports.
    struct Case {
        const char *name;
        unsigned interfaces;
        DWORD stale_error_on_found;
        DWORD error_after_last;
        prl_enum_result expected;
    };
    // For example "found, stale no-more-items": the call returns TRUE while GetLastError says
    // ERROR_NO_MORE_ITEMS, and the result must still be FOUND. "failed with error 0": FALSE with
    // last error 0 is FAILED, never NO_MORE.
    const Case cases[] = {
        {"found, clean last error", 1, 0, ERROR_NO_MORE_ITEMS, PRL_ENUM_FOUND},
        {"found, stale no-more-items", 1, ERROR_NO_MORE_ITEMS, ERROR_NO_MORE_ITEMS, PRL_ENUM_FOUND},
        {"found, stale other error", 1, ERROR_INVALID_DATA, ERROR_NO_MORE_ITEMS, PRL_ENUM_FOUND},
        {"failed with no-more-items", 0, 0, ERROR_NO_MORE_ITEMS, PRL_ENUM_NO_MORE},
        {"failed with another error", 0, 0, ERROR_INVALID_USER_BUFFER, PRL_ENUM_FAILED},
        {"failed with error 0", 0, 0, 0, PRL_ENUM_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh fake, so no recorded call or setting carries over from the
        // previous one.
        FakeWin32 fake;
        fake.interfaces = c.interfaces;
        fake.stale_error_on_found = c.stale_error_on_found;
        fake.error_after_last = c.error_after_last;
        prl_dev_list *list = prl_dev_get_list();
        ASSERT_NE(list, nullptr);
        prl_dev_interface *iface = nullptr;
        EXPECT_EQ(prl_dev_enum_interface(list, 0, &iface), c.expected);
        if (c.expected == PRL_ENUM_FOUND) {
            EXPECT_NE(iface, nullptr);
        }
        prl_dev_destroy_list(list);
    }
}

TEST(Win32Discovery, HardwareIdRequests)
{
    {
        SCOPED_TRACE("no property: length 0");
        FakeWin32 fake;
        // With no hardware IDs the sizing call reports nothing, and the length comes back 0.
        fake.hardware_ids.clear();
        prl_dev_list *list = prl_dev_get_list();
        EXPECT_EQ(prl_dev_hardware_id_length(list, prl_dev_enum_device(list, 0)), 0u);
        prl_dev_destroy_list(list);
    }
    {
        SCOPED_TRACE("read refused");
        FakeWin32 fake;
        // The length call succeeds, but the read itself is refused, so the read returns 0 even
        // with a correct length.
        fake.property_read_result = FALSE;
        prl_dev_list *list = prl_dev_get_list();
        prl_dev_record *device = prl_dev_enum_device(list, 0);
        char ids[2048];
        EXPECT_EQ(prl_dev_read_hardware_id(list, device, ids,
                                           prl_dev_hardware_id_length(list, device)),
                  0);
        prl_dev_destroy_list(list);
    }
}

TEST(Win32Discovery, DetailSizeTooSmallForAPathIsZero)
{
    // The smallest usable size is the path offset plus one character plus NUL; with an offset of
    // 4, a reported 5 gives 0 and a reported 6 gives 6.
    struct Case {
        DWORD reported;
        uint32_t expected;
    };
    /* Size field plus one character plus NUL is the least that holds a path. */
    const Case cases[] = {
        {0, 0},
        {kPathAt, 0},
        {kPathAt + 1, 0},
        {kPathAt + 2, kPathAt + 2},
        {300, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported);
        FakeWin32 fake;
        fake.detail_size_reported = c.reported;
        prl_dev_list *list = prl_dev_get_list();
        prl_dev_interface *iface = nullptr;
        ASSERT_EQ(prl_dev_enum_interface(list, 0, &iface), PRL_ENUM_FOUND);
        EXPECT_EQ(prl_dev_detail_size(list, iface), c.expected);
        prl_dev_destroy_list(list);
    }
}

TEST(Win32Discovery, FetchDetailFailureAndTermination)
{
    {
        SCOPED_TRACE("detail request fails");
        FakeWin32 fake;
        // The second detail call fails, so no path comes back even though the size was known.
        fake.detail_fetch_result = FALSE;
        prl_dev_list *list = prl_dev_get_list();
        prl_dev_interface *iface = nullptr;
        ASSERT_EQ(prl_dev_enum_interface(list, 0, &iface), PRL_ENUM_FOUND);
        uint32_t size = prl_dev_detail_size(list, iface);
        std::vector<char> block(size);
        EXPECT_EQ(prl_dev_fetch_detail(list, iface, block.data(), size), nullptr);
        prl_dev_destroy_list(list);
    }
    {
        /* The platform fills the whole block and leaves no NUL in it. */
        SCOPED_TRACE("path not terminated by the platform");
        FakeWin32 fake;
        // Eight bytes are left for the path; the backend keeps seven characters and puts its own
        // NUL in the last byte, so the result is the first seven characters.
        fake.device_path = "\\\\?\\hid#abcdef";
        fake.detail_size_reported = kPathAt + 8;
        prl_dev_list *list = prl_dev_get_list();
        prl_dev_interface *iface = nullptr;
        ASSERT_EQ(prl_dev_enum_interface(list, 0, &iface), PRL_ENUM_FOUND);
        uint32_t size = prl_dev_detail_size(list, iface);
        ASSERT_EQ(size, kPathAt + 8);
        // Sixteen '#' bytes after the block show any write past the size the backend was given.
        std::vector<char> guarded(size + 16, '#');
        const char *path = prl_dev_fetch_detail(list, iface, guarded.data(), size);
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(std::string(path), fake.device_path.substr(0, 7));
        for (size_t i = size; i < guarded.size(); ++i)
            ASSERT_EQ(guarded[i], '#') << "wrote past the block at " << i;
        prl_dev_destroy_list(list);
    }
    {
        SCOPED_TRACE("block too small is refused before any call");
        FakeWin32 fake;
        prl_dev_list *list = prl_dev_get_list();
        prl_dev_interface *iface = nullptr;
        ASSERT_EQ(prl_dev_enum_interface(list, 0, &iface), PRL_ENUM_FOUND);
        char tiny[8] = {};
        // A block that cannot hold offset plus one character plus NUL is refused before SetupAPI
        // is called at all, so details stays empty.
        EXPECT_EQ(prl_dev_fetch_detail(list, iface, tiny, kPathAt + 1), nullptr);
        EXPECT_TRUE(fake.details.empty());
        prl_dev_destroy_list(list);
    }
}

/* ---------------------------------------------------------------- channels */

TEST(Win32Channel, OpensWriteThenReadWithTheDocumentedArguments)
{
    FakeWin32 fake;
    const char *path = "\\\\?\\hid#vid_04d8&pid_003f#1";
    // Write is opened first, so opens[0] is the write handle and opens[1] the read handle.
    prl_channel w = prl_dev_open(path, PRL_ACCESS_WRITE);
    prl_channel r = prl_dev_open(path, PRL_ACCESS_READ);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(r, nullptr);
    // Each access gets its own handle, so closing one leaves the other usable.
    EXPECT_NE(w, r);
    ASSERT_EQ(fake.opens.size(), 2u);
    EXPECT_EQ(fake.opens[0].access, static_cast<DWORD>(GENERIC_WRITE));
    EXPECT_EQ(fake.opens[1].access, static_cast<DWORD>(GENERIC_READ));
    for (const FakeWin32::Open &o : fake.opens) {
        EXPECT_EQ(o.path, path);
        // Sharing read and write lets other handles open the same device while these are open.
        EXPECT_EQ(o.share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
        EXPECT_EQ(o.security, nullptr);
        EXPECT_EQ(o.disposition, static_cast<DWORD>(OPEN_EXISTING));
        // Overlapped I/O is what lets the transfers below wait with a bound and cancel.
        EXPECT_EQ(o.flags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));
        EXPECT_EQ(o.template_file, nullptr);
    }
    prl_dev_close(w);
    prl_dev_close(r);
    ASSERT_EQ(fake.closed.size(), 2u);
    // A channel is the HANDLE itself, so closing passes that exact value to CloseHandle.
    EXPECT_EQ(fake.closed[0], reinterpret_cast<HANDLE>(w));
    EXPECT_EQ(fake.closed[1], reinterpret_cast<HANDLE>(r));
}

/* A feature-report board: one channel for reading and writing, without
 * overlapped I/O; the report passes whole both ways; a failure on a device
 * that is gone says so. */
TEST(Win32Channel, FeatureReports)
{
    FakeWin32 fake;
    const char *path = "\\\\?\\hid#vid_16c0&pid_05df#1";
    prl_channel f = prl_dev_open(path, PRL_ACCESS_FEATURE);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fake.opens.size(), 1u);
    // Feature access asks for read and write on one handle, with flags 0, so its I/O is not
    // overlapped.
    EXPECT_EQ(fake.opens[0].access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(fake.opens[0].flags, 0u);

    // Report ID 0, then the payload, with the rest zero; all nine bytes must reach the platform
    // unchanged.
    const unsigned char on[9] = {0, 0xFF, 3};
    EXPECT_EQ(prl_dev_set_feature(f, on, sizeof on), PRL_IO_OK);
    ASSERT_EQ(fake.features_set.size(), 1u);
    EXPECT_EQ(fake.features_set[0], std::vector<unsigned char>(on, on + sizeof on));

    unsigned char status[9] = {};
    fake.feature_in = {0, 'A', 'B', 'C', 'D', 'E', 0, 0, 0x05};
    EXPECT_EQ(prl_dev_get_feature(f, status, sizeof status), PRL_IO_OK);
    EXPECT_EQ(std::vector<unsigned char>(status, status + 9), fake.feature_in);
    // Both feature calls go through the channel's own handle.
    for (HANDLE h : fake.feature_handles)
        EXPECT_EQ(h, reinterpret_cast<HANDLE>(f));

    fake.feature_in.clear();
    // Only ERROR_DEVICE_NOT_CONNECTED means the device is gone; any other error, such as
    // ERROR_GEN_FAILURE, is a plain failure.
    for (DWORD error : {static_cast<DWORD>(ERROR_GEN_FAILURE), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED)}) {
        fake.feature_error = error;
        EXPECT_EQ(prl_dev_get_feature(f, status, sizeof status),
                  error == ERROR_DEVICE_NOT_CONNECTED ? PRL_IO_GONE : PRL_IO_FAILED);
    }
    // A length of 0 or one past PRL_REPORT_SIZE is rejected, bounding what is copied from the
    // caller's buffer.
    EXPECT_EQ(prl_dev_set_feature(f, on, 0), PRL_IO_FAILED);
    EXPECT_EQ(prl_dev_set_feature(f, on, PRL_REPORT_SIZE + 1), PRL_IO_FAILED);
    prl_dev_close(f);
}

/* The product string: asked of the device at the interface's path, on a
 * handle with no access rights that is closed again; UTF-16 to ASCII with
 * '?' for the rest, cut short to the buffer. */
TEST(Win32Discovery, ProductString)
{
    FakeWin32 fake;
    prl_dev_list *list = prl_dev_get_list();
    ASSERT_NE(list, nullptr);
    char name[16];
    fake.product = L"USBRelay8";
    // Returns 1 when the device gives a product string, which is copied into name.
    ASSERT_EQ(prl_dev_product_string(list, 0, name, sizeof name), 1);
    EXPECT_STREQ(name, "USBRelay8");
    ASSERT_EQ(fake.opens.size(), 1u);
    EXPECT_EQ(fake.opens[0].path, fake.device_path);
    // Access 0 asks for no read or write rights, only a handle to query the device.
    EXPECT_EQ(fake.opens[0].access, 0u);
    ASSERT_EQ(fake.closed.size(), 1u);
    // The handle the product query used is closed again after the call.
    EXPECT_EQ(fake.closed[0], fake.feature_handles.back());

    // ä is outside ASCII, so it becomes '?'; with 16 bytes the string is cut to 15 characters plus
    // NUL, giving "Rel?y and more ".
    fake.product = L"Rel\u00e4y and more than fits";
    ASSERT_EQ(prl_dev_product_string(list, 0, name, sizeof name), 1);
    EXPECT_STREQ(name, "Rel?y and more ");

    fake.product.clear(); // the device has none
    // No product string returns 0 and leaves name empty, not holding the previous result.
    EXPECT_EQ(prl_dev_product_string(list, 0, name, sizeof name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(fake.closed.size(), fake.opens.size()) << "a handle was left open";

    // With no interface at index 0 there is no path, so nothing is opened and 0 is returned.
    fake.interfaces = 0; // no such interface: nothing is opened
    const size_t opens = fake.opens.size();
    EXPECT_EQ(prl_dev_product_string(list, 0, name, sizeof name), 0);
    EXPECT_EQ(fake.opens.size(), opens);
    prl_dev_destroy_list(list);
}

TEST(Win32Channel, InvalidHandleIsNoChannel)
{
    FakeWin32 fake;
    // The platform's INVALID_HANDLE_VALUE becomes a null channel, and closing a null channel
    // issues no CloseHandle.
    fake.open_results = {INVALID_HANDLE_VALUE};
    EXPECT_EQ(prl_dev_open("\\\\?\\hid#x", PRL_ACCESS_READ), nullptr);
    prl_dev_close(nullptr);
    EXPECT_TRUE(fake.closed.empty());
}

/* ---------------------------------------------------------------- transfers */

namespace {

// Opens one channel per test and fills report with 0xA5, so any write into it shows; incoming
// holds the bytes 1 to 65 the fake delivers.
struct IoFixture : ::testing::Test {
    FakeWin32 fake;
    prl_channel channel = nullptr;
    unsigned char report[PRL_REPORT_SIZE];

    void SetUp() override
    {
        channel = prl_dev_open("\\\\?\\hid#x", PRL_ACCESS_READ);
        ASSERT_NE(channel, nullptr);
        std::memset(report, 0xA5, sizeof report);
        for (int i = 0; i < PRL_REPORT_SIZE; ++i)
            fake.incoming[i] = static_cast<unsigned char>(i + 1);
    }

    // The channel value is the platform handle, as the open test above shows.
    HANDLE handle() const { return reinterpret_cast<HANDLE>(channel); }

    // True only while every byte still holds 0xA5, meaning no transfer data reached the caller's
    // report.
    bool ReportUntouched() const
    {
        for (unsigned char b : report)
            if (b != 0xA5)
                return false;
        return true;
    }

    /* Every event the backend made, it closed again. */
    void ExpectEventsClosed() const
    {
        // Each event must be closed exactly once: 0 would leave it open, 2 would close a handle
        // that may already belong to something else.
        for (HANDLE e : fake.events) {
            int closes = 0;
            for (HANDLE c : fake.closed)
                closes += c == e;
            EXPECT_EQ(closes, 1) << "event " << e;
        }
    }

    /* Arguments of each transfer: this channel, 65 bytes, a zeroed count,
     * an overlapped record carrying an event made for it. */
    void ExpectTransferArguments(const std::vector<FakeWin32::Io> &calls) const
    {
        // The count is zeroed before each call, and the overlapped record's event must be one the
        // backend made itself.
        for (const FakeWin32::Io &c : calls) {
            EXPECT_EQ(c.file, handle());
            EXPECT_EQ(c.length, static_cast<DWORD>(PRL_REPORT_SIZE));
            ASSERT_NE(c.count, nullptr);
            EXPECT_EQ(c.count_before, 0u);
            ASSERT_NE(c.overlapped, nullptr);
            EXPECT_NE(c.event, nullptr);
            bool made = false;
            for (HANDLE e : fake.events)
                made = made || e == c.event;
            EXPECT_TRUE(made);
        }
    }
};

} // namespace

TEST_F(IoFixture, WriteSendsTheWholeReport)
{
    unsigned char request[PRL_REPORT_SIZE] = {0, 0x84, 0, 1};
    // One write that completes at once and one that completes after pending; both must succeed.
    for (IoStep step : {IoStep::Complete, IoStep::PendingComplete}) {
        fake.write_steps = {step};
        EXPECT_EQ(prl_dev_write(channel, request), PRL_IO_OK);
    }
    ASSERT_EQ(fake.writes.size(), 2u);
    ExpectTransferArguments(fake.writes);
    for (const FakeWin32::Io &w : fake.writes)
        EXPECT_EQ(w.content, std::vector<unsigned char>(request, request + PRL_REPORT_SIZE));
    // A write that completes at once never waits; the pending one waits at most PRL_IO_TIMEOUT_MS.
    ASSERT_EQ(fake.waits.size(), 1u) << "only the pending write waits";
    EXPECT_EQ(fake.waits[0].ms, static_cast<DWORD>(PRL_IO_TIMEOUT_MS));
    EXPECT_TRUE(fake.cancelled.empty());
    ExpectEventsClosed();
}

TEST_F(IoFixture, WriteFailures)
{
    unsigned char request[PRL_REPORT_SIZE] = {0, 0x89};
    struct Case {
        IoStep step;
        prl_io_result expected;
    };
    // A short write, fewer than 65 bytes, is a failure like an outright one; only the write that
    // never finishes is a timeout.
    const Case cases[] = {
        {IoStep::Fail, PRL_IO_FAILED},
        {IoStep::Short, PRL_IO_FAILED},
        {IoStep::PendingForever, PRL_IO_TIMEOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        fake.write_steps = {c.step};
        EXPECT_EQ(prl_dev_write(channel, request), c.expected);
    }
    // Only the timed-out write is cancelled; failed or short writes leave nothing pending.
    ASSERT_EQ(fake.cancelled.size(), 1u);
    EXPECT_EQ(fake.cancelled[0], handle());
    ExpectEventsClosed();
}

TEST_F(IoFixture, CompletedReadCopiesTheWholeReport)
{
    // The report is refilled each round so the second comparison shows a fresh copy, not the first
    // round's bytes.
    for (IoStep step : {IoStep::Complete, IoStep::PendingComplete}) {
        SCOPED_TRACE(static_cast<int>(step));
        std::memset(report, 0xA5, sizeof report);
        fake.read_steps = {step};
        EXPECT_EQ(prl_dev_read(channel, report), PRL_IO_OK);
        EXPECT_EQ(std::memcmp(report, fake.incoming, PRL_REPORT_SIZE), 0);
    }
    ExpectTransferArguments(fake.reads);
    ExpectEventsClosed();
}

TEST_F(IoFixture, PendingReadTimesOutAfterCancelCompletes)
{
    fake.read_steps = {IoStep::PendingForever};
    // The fake writes into the transfer's buffer when the cancel happens; ReportUntouched then
    // shows those bytes never reach the caller's report.
    fake.scribble_on_cancel = true; /* the system still owns the buffer until then */
    EXPECT_EQ(prl_dev_read(channel, report), PRL_IO_TIMEOUT);
    EXPECT_TRUE(ReportUntouched());

    /* Both waits bounded: for the transfer, then for its cancellation. */
    ASSERT_EQ(fake.waits.size(), 2u);
    // Both waits are on the read's own event, each bounded by PRL_IO_TIMEOUT_MS.
    for (const FakeWin32::Wait &w : fake.waits) {
        EXPECT_EQ(w.ms, static_cast<DWORD>(PRL_IO_TIMEOUT_MS));
        EXPECT_EQ(w.object, fake.reads[0].event);
    }
    ASSERT_EQ(fake.cancelled.size(), 1u);
    EXPECT_EQ(fake.cancelled[0], handle());
    // One GetOverlappedResult, with its wait flag false, collects the cancelled transfer's
    // outcome.
    ASSERT_EQ(fake.results.size(), 1u);
    EXPECT_EQ(fake.results[0].file, handle());
    EXPECT_EQ(fake.results[0].overlapped, fake.reads[0].overlapped);
    EXPECT_FALSE(fake.results[0].wait) << "no unbounded wait after the cancel";

    /* Order: start, bounded wait, cancel, bounded wait for the cancel, its
     * outcome, release. */
    std::vector<std::string> io;
    // GetLastError calls are dropped from the log so the order check does not depend on how often
    // errors are read.
    for (const std::string &name : fake.log)
        if (name != "GetLastError")
            io.push_back(name);
    const std::vector<std::string> expected = {
        "CreateFileA", "CreateEventA",        "ReadFile",   "WaitForSingleObject",
        "CancelIo",    "WaitForSingleObject", "GetOverlappedResult", "CloseHandle"};
    EXPECT_EQ(io, expected);
    ExpectEventsClosed();
}

/* A read that completes between the end of the wait and the cancel is a
 * reply like any other: taken, not thrown away. */
TEST_F(IoFixture, ReadDoneJustBeforeTheCancelIsTaken)
{
    // The read finishes at the moment it is cancelled; the backend must treat it as a completed
    // reply.
    fake.read_steps = {IoStep::DoneAtCancel};
    // Bytes 1 and 2 of the delivered report, which must appear in the caller's report.
    fake.incoming[1] = 0x89;
    fake.incoming[2] = 7;
    EXPECT_EQ(prl_dev_read(channel, report), PRL_IO_OK);
    EXPECT_EQ(report[1], 0x89);
    EXPECT_EQ(report[2], 7);
    ExpectEventsClosed();
}

/* A cancellation the system never finishes does not hold the caller: the
 * call gives up after the second bound, and the next transfer still works. */
TEST_F(IoFixture, CancellationThatNeverEndsGivesUpWithinItsBound)
{
    // The first read's cancel never completes, and the second read completes at once.
    fake.read_steps = {IoStep::CancelNeverEnds, IoStep::Complete};
    EXPECT_EQ(prl_dev_read(channel, report), PRL_IO_TIMEOUT);
    EXPECT_TRUE(ReportUntouched());
    ASSERT_EQ(fake.waits.size(), 2u);
    EXPECT_EQ(fake.waits[1].ms, static_cast<DWORD>(PRL_IO_TIMEOUT_MS));
    for (const FakeWin32::Result &r : fake.results)
        EXPECT_FALSE(r.wait);
    // The system may still write into the stuck transfer's buffer, so the next read must use a
    // different one.
    const void *stuck = fake.reads[0].data;
    EXPECT_EQ(prl_dev_read(channel, report), PRL_IO_OK);
    EXPECT_NE(fake.reads[1].data, stuck) << "the stuck transfer's buffer is never reused";
}

/* Stuck transfers, more than the pool has slots, that the system finishes
 * later (a device that comes back, a handle closed): each slot comes back
 * once its transfer is finished, never before, and I/O goes on working. */
TEST_F(IoFixture, SlotsOfStuckTransfersComeBackOnceTheSystemFinishesThem)
{
    // Twenty per round stays under the 32 slots, but four rounds exceed them, so later rounds only
    // get slots if finished ones come back.
    constexpr int kRounds = 4, kPerRound = 20; /* 80 stuck transfers, 32 slots */
    std::map<HANDLE, int> closes;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const size_t first = fake.reads.size();
        fake.read_steps.assign(kPerRound, IoStep::CancelNeverEnds);
        for (int i = 0; i < kPerRound; ++i)
            ASSERT_EQ(prl_dev_read(channel, report), PRL_IO_TIMEOUT) << i;
        // Within a round every stuck transfer must have its own buffer.
        for (size_t a = first; a < fake.reads.size(); ++a)
            for (size_t b = a + 1; b < fake.reads.size(); ++b)
                ASSERT_NE(fake.reads[a].data, fake.reads[b].data) << "a stuck transfer's slot was reused";
        // The fake now completes the stuck transfers, which lets their slots be returned.
        fake.FinishStuckTransfers();
    }
    fake.read_steps = {IoStep::Complete};
    EXPECT_EQ(prl_dev_read(channel, report), PRL_IO_OK);
    for (HANDLE c : fake.closed)
        ++closes[c];
    // However the stuck transfers end, none of their events may be closed more than once.
    for (const auto &[event, finished] : fake.stuck)
        EXPECT_LE(closes[event], 1) << "an event closed twice";
}

TEST_F(IoFixture, FailedReadLeavesTheBufferUntouched)
{
    // A failed or short read copies nothing into the report and cancels nothing, since no transfer
    // is left pending.
    for (IoStep step : {IoStep::Fail, IoStep::Short}) {
        SCOPED_TRACE(static_cast<int>(step));
        fake.read_steps = {step};
        EXPECT_EQ(prl_dev_read(channel, report), PRL_IO_FAILED);
        EXPECT_TRUE(ReportUntouched());
    }
    EXPECT_TRUE(fake.cancelled.empty());
    ExpectEventsClosed();
}

TEST_F(IoFixture, NoEventNoTransfer)
{
    // Without an event no transfer is started, so writes and reads fail and discarding does
    // nothing.
    fake.event_creation_fails = true;
    unsigned char request[PRL_REPORT_SIZE] = {};
    EXPECT_EQ(prl_dev_write(channel, request), PRL_IO_FAILED);
    EXPECT_EQ(prl_dev_read(channel, report), PRL_IO_FAILED);
    prl_dev_discard_input(channel);
    EXPECT_TRUE(fake.writes.empty());
    EXPECT_TRUE(fake.reads.empty());
    EXPECT_TRUE(ReportUntouched());
}

TEST_F(IoFixture, NoChannelNoTransfer)
{
    unsigned char request[PRL_REPORT_SIZE] = {};
    // A null channel fails at once with no platform call.
    EXPECT_EQ(prl_dev_write(nullptr, request), PRL_IO_FAILED);
    EXPECT_EQ(prl_dev_read(nullptr, report), PRL_IO_FAILED);
    prl_dev_discard_input(nullptr);
    EXPECT_TRUE(fake.writes.empty());
    EXPECT_TRUE(fake.reads.empty());
}

TEST_F(IoFixture, DiscardTakesQueuedReportsThenCancelsWithoutWaiting)
{
    // Two reports already queued, one that completes on a zero wait, and one that never does,
    // which ends the discard.
    fake.read_steps = {IoStep::Complete, IoStep::Complete, IoStep::PendingComplete,
                       IoStep::PendingForever};
    prl_dev_discard_input(channel);
    ASSERT_EQ(fake.reads.size(), 4u);
    ExpectTransferArguments(fake.reads);
    ASSERT_FALSE(fake.waits.empty());
    // Every wait before the last takes 0 ms, so discarding only takes reports that are already
    // there.
    for (size_t i = 0; i + 1 < fake.waits.size(); i++)
        EXPECT_EQ(fake.waits[i].ms, 0u) << "discarding never waits for a report";
    EXPECT_EQ(fake.waits.back().ms, static_cast<DWORD>(PRL_IO_TIMEOUT_MS))
        << "the cancelled read is waited for, within the bound";
    ASSERT_EQ(fake.cancelled.size(), 1u);
    ASSERT_FALSE(fake.results.empty());
    // The cancelled read's outcome is collected without waiting, and its event is closed last.
    EXPECT_FALSE(fake.results.back().wait);
    EXPECT_EQ(fake.log.back(), "CloseHandle");
    ExpectEventsClosed();
}

TEST_F(IoFixture, DiscardIsBounded)
{
    {
        SCOPED_TRACE("a device that always has a report");
        // Every read completes at once, so only the backend's own limit of 64 reads ends the
        // discard.
        fake.default_step = IoStep::Complete;
        prl_dev_discard_input(channel);
        EXPECT_EQ(fake.reads.size(), 64u);
    }
    {
        SCOPED_TRACE("a failing read stops at once");
        fake.reads.clear();
        // A failing read stops the discard after one read, with no cancel.
        fake.read_steps = {IoStep::Fail};
        prl_dev_discard_input(channel);
        EXPECT_EQ(fake.reads.size(), 1u);
        EXPECT_TRUE(fake.cancelled.empty());
    }
    ExpectEventsClosed();
}

// The exchange lock of a device path is a named mutex with a named mapping
// beside it: the same names for the same path whatever its case (Windows
// compares device paths without case), other names for another path.
TEST(Win32Lock, NamedAfterThePathWithoutCase)
{
    FakeWin32 fake;
    prl_lock upper = prl_dev_lock_open("\\\\?\\HID#VID_04D8&PID_003F#6&1A2B&0&0000");
    prl_lock lower = prl_dev_lock_open("\\\\?\\hid#vid_04d8&pid_003f#6&1a2b&0&0000");
    prl_lock other = prl_dev_lock_open("\\\\?\\hid#vid_04d8&pid_003f#6&1a2b&0&0001");
    ASSERT_TRUE(upper && lower && other);
    // Each lock records a mutex name and then a mapping name, so indices 0 and 1 belong to upper,
    // 2 and 3 to lower, 4 and 5 to other.
    ASSERT_EQ(fake.object_names.size(), 6u) << "a mutex and a mapping each";
    // Paths that differ only in case give the same mutex and the same mapping; another path gets
    // another mutex, and the mutex and mapping never share a name.
    EXPECT_EQ(fake.object_names[0], fake.object_names[2]);
    EXPECT_EQ(fake.object_names[1], fake.object_names[3]);
    EXPECT_NE(fake.object_names[0], fake.object_names[4]);
    EXPECT_NE(fake.object_names[0], fake.object_names[1]);
    for (const std::string &name : fake.object_names)
        EXPECT_EQ(name.rfind("Global\\", 0), 0u) << name;
    EXPECT_EQ(prl_dev_lock_shared(upper), nullptr) << "shared bytes only while held";
    // Close counts start from here, so only the closes done by the three lock closes are counted.
    fake.closed.clear();
    prl_dev_lock_close(upper);
    prl_dev_lock_close(lower);
    prl_dev_lock_close(other);
    EXPECT_EQ(fake.closed.size(), 6u) << "every mutex and mapping closed";
}

namespace {

const char kLockPath[] = "\\\\?\\hid#vid_04d8&pid_003f#6&1a2b&0&0000";
// Well-known SIDs for authenticated users, local system and the built-in administrators group.
const std::string kUsers = "S-1-5-11", kSystem = "S-1-5-18", kAdmins = "S-1-5-32-544";

// Opens the lock at kLockPath and closes it when the object goes.
struct OpenLock {
    prl_lock lock = prl_dev_lock_open(kLockPath);
    ~OpenLock() { prl_dev_lock_close(lock); }
};

} // namespace

// The lock's objects are shared by every session and usable by every user,
// whoever made them (an elevated program, a service): made with a DACL of
// their own, giving users only what taking the lock needs, and opened with
// only those rights, so that objects another user made open too.
TEST(Win32Lock, EveryUserMayTakeTheLockWhoeverMadeIt)
{
    FakeWin32 fake;
    {
        OpenLock first;
        ASSERT_NE(first.lock, nullptr);
    }
    // The first open makes both objects, so both creations are recorded with their DACLs.
    ASSERT_EQ(fake.created.size(), 2u) << "a mutex and a mapping";
    struct Expected {
        const char *prefix;
        DWORD use, all;
    };
    // Users get only what waiting on and releasing the mutex, or mapping a read-write view, needs;
    // system and administrators get full rights.
    const Expected expected[] = {
        {"Global\\purlane-lock-", SYNCHRONIZE | MUTEX_MODIFY_STATE, MUTEX_ALL_ACCESS},
        {"Global\\purlane-shared-", FILE_MAP_READ | FILE_MAP_WRITE, FILE_MAP_ALL_ACCESS},
    };
    for (size_t i = 0; i < 2; ++i) {
        const FakeWin32::Created &c = fake.created[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.name.rfind(expected[i].prefix, 0), 0u);
        // The ACEs are compared in order: users, then system, then administrators.
        const std::vector<std::pair<std::string, DWORD>> aces = {
            {kUsers, expected[i].use}, {kSystem, expected[i].all}, {kAdmins, expected[i].all}};
        EXPECT_EQ(c.aces, aces);
    }

    // Another program, the objects made: opened, not made again, with
    // only the rights a user has.
    fake.created.clear();
    fake.open_access.clear();
    // The objects already exist now, so this open must find them rather than make them again.
    OpenLock second;
    ASSERT_NE(second.lock, nullptr);
    EXPECT_TRUE(fake.created.empty());
    // Asking only for the user rights means objects made by another user, whose DACL grants users
    // no more, still open.
    EXPECT_EQ(fake.open_access,
              (std::vector<DWORD>{SYNCHRONIZE | MUTEX_MODIFY_STATE, FILE_MAP_READ | FILE_MAP_WRITE}));
}

// A mutex of that name that refuses this program (made by someone else
// with rights that leave it out) never means "no lock": the module reads as
// busy, and nothing is exchanged unlocked.
TEST(Win32Lock, LockThatRefusesThisProgramIsBusyNeverAbsent)
{
    FakeWin32 fake;
    {
        // The first open records the object names; the mutex name is taken from it.
        OpenLock probe; // learns the names
    }
    const std::string mutex_name = fake.object_names.at(0);
    // With no existing objects and the mutex name refused, making or opening the mutex is denied.
    fake.existing_objects.clear();
    fake.refused_objects.insert(mutex_name);
    OpenLock refused;
    // A refused mutex still yields a lock object, which then behaves as held by someone else.
    ASSERT_NE(refused.lock, nullptr) << "no lock object would mean exchanges without a lock";
    // The take gives up as a timeout, and no shared bytes are given out.
    EXPECT_EQ(prl_dev_lock_take(refused.lock, 2500), PRL_IO_TIMEOUT);
    EXPECT_EQ(prl_dev_lock_shared(refused.lock), nullptr);
    prl_dev_lock_give(refused.lock);
}

// A plain user may not make a mapping in Global\ (only open one): the
// bytes are then shared within the session, and the mutex stays global.
TEST(Win32Lock, PlainUserSharesTheBytesWithinTheSession)
{
    FakeWin32 fake;
    fake.plain_user = true;
    OpenLock lock;
    ASSERT_NE(lock.lock, nullptr);
    ASSERT_EQ(fake.created.size(), 2u);
    EXPECT_EQ(fake.created[0].name.rfind("Global\\purlane-lock-", 0), 0u);
    EXPECT_EQ(fake.created[1].name.rfind("Local\\purlane-shared-", 0), 0u);
    // The session's mapping is the one whose view is mapped last, so its bytes are what the lock
    // uses.
    EXPECT_EQ(fake.log.back(), "MapViewOfFile") << "the session's bytes are used";
}
