// The hidapi backend's discovery side: the hardware-ID property it builds, the
// device list and its records, the walk over this machine's HID devices, and
// opens that must fail.
#include <gtest/gtest.h>

#include <hidapi/hidapi.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device.h"
#include "hidapi_ids.h"

namespace {

// The property as the discovery walk reads it: two NUL-terminated IDs and a
// closing NUL.
std::string property(const std::string &full, const std::string &brief)
{
    // std::string plus a char keeps each embedded NUL, so size() counts them all: for the first
    // case, 30 + 1 + 21 + 1 + 1 = 54 bytes.
    return full + '\0' + brief + '\0' + '\0';
}

// One row of inputs to the formatter, with the two IDs it must produce from them.
struct IdCase {
    unsigned short vendor, product, release;
    const char *full;
    const char *brief;
};

const IdCase kIdCases[] = {
    {0x04D8, 0x003F, 0x0100, "HID\\VID_04D8&PID_003F&REV_0100", "HID\\VID_04D8&PID_003F"},
    // lowercase-looking values come out uppercase, short ones padded to four digits
    {0xABCD, 0x00EF, 0x0A0B, "HID\\VID_ABCD&PID_00EF&REV_0A0B", "HID\\VID_ABCD&PID_00EF"},
    // an emulated device without a USB parent reports release 0
    {0x0001, 0x0000, 0x0000, "HID\\VID_0001&PID_0000&REV_0000", "HID\\VID_0001&PID_0000"},
    {0xFFFF, 0xFFFF, 0xFFFF, "HID\\VID_FFFF&PID_FFFF&REV_FFFF", "HID\\VID_FFFF&PID_FFFF"},
};

// Every row must format to exactly the expected property, and its returned count must equal the
// property's length, closing NUL included.
TEST(HidapiHardwareId, FormatsBothIdsInTheWindowsForm)
{
    for (const IdCase &c : kIdCases) {
        SCOPED_TRACE(c.full);
        const std::string expected = property(c.full, c.brief);
        char out[PRL_HIDAPI_HARDWARE_ID_MAX];
        // The 0x7F fill is a sentinel: any byte written past the returned count would change it.
        std::memset(out, 0x7F, sizeof out);
        // The return value is the number of bytes written, so it is compared with expected.size()
        // before the contents are read.
        const uint32_t n = prl_hidapi_format_hardware_id(out, sizeof out, c.vendor, c.product, c.release);
        ASSERT_EQ(expected.size(), n);
        EXPECT_EQ(expected, std::string(out, n));
        EXPECT_EQ(0x7F, out[n]) << "wrote past the property";
    }
}

// Sizes the buffer from the first row's 54-byte property, then tries one byte less and exactly
// enough.
TEST(HidapiHardwareId, NeedsRoomForTheWholeProperty)
{
    const size_t whole = property(kIdCases[0].full, kIdCases[0].brief).size();
    // The vector holds exactly `whole` bytes; the refused call is told one byte less, so only the
    // bytes it may touch are compared.
    std::vector<char> out(whole, 0x7F);

    // With 53 bytes of room the formatter must return 0 instead of writing a truncated property.
    EXPECT_EQ(0u, prl_hidapi_format_hardware_id(out.data(), whole - 1, 0x04D8, 0x003F, 0x0100));
    EXPECT_EQ(std::vector<char>(whole, 0x7F), out) << "a refused format must write nothing";

    // Exactly 54 bytes is enough: the limit is inclusive.
    EXPECT_EQ(whole, prl_hidapi_format_hardware_id(out.data(), whole, 0x04D8, 0x003F, 0x0100));
}

// A small hand-made hidapi enumeration: a mouse, the module, and a node whose
// path hidapi did not fill in.
class HidapiList : public ::testing::Test {
protected:
    // Links three hid_device_info nodes the way hid_enumerate would, then builds the list from
    // them. The paths live in member arrays so a test can overwrite them after the build.
    void SetUp() override
    {
        std::strcpy(mouse_path, "/dev/hidraw3");
        std::strcpy(module_path, "/dev/hidraw12");
        nodes[0].path = mouse_path;
        nodes[0].vendor_id = 0x046D;
        nodes[0].product_id = 0xC52B;
        nodes[0].release_number = 0x1201;
        nodes[0].next = &nodes[1];
        nodes[1].path = module_path;
        nodes[1].vendor_id = 0x04D8;
        nodes[1].product_id = 0x003F;
        nodes[1].release_number = 0x0002;
        nodes[1].next = &nodes[2];
        // The third node has no path and, from the value-initialised array, release_number 0,
        // which shows up as REV_0000 in its property.
        nodes[2].path = nullptr;
        nodes[2].vendor_id = 0x1234;
        nodes[2].product_id = 0x5678;
        nodes[2].next = nullptr;
        // Every test works on this list; TearDown frees it.
        list = prl_hidapi_build_list(nodes);
        ASSERT_NE(nullptr, list);
    }
    void TearDown() override { prl_dev_destroy_list(list); }

    // Reads a record's property the way the walk does: ask its length, then read exactly that many
    // bytes. A zero length or a failed read gives an empty string, so a mismatch shows as an empty
    // value.
    std::string read_property(uint32_t index)
    {
        prl_dev_record *rec = prl_dev_enum_device(list, index);
        const uint32_t len = prl_dev_hardware_id_length(list, rec);
        // The 2048-byte buffer is far larger than any property here, so only `len` decides how
        // much is read.
        std::vector<char> buf(2048, 0x7F);
        if (len == 0 || prl_dev_read_hardware_id(list, rec, buf.data(), len) != 1)
            return std::string();
        return std::string(buf.data(), len);
    }

    char mouse_path[32];
    char module_path[32];
    // Value-initialised so every field SetUp leaves alone is zero or null.
    hid_device_info nodes[3] = {};
    prl_dev_list *list = nullptr;
};

// Interfaces come back in the order of hidapi's nodes, each as its own pointer, and any index from
// the count up answers NO_MORE.
TEST_F(HidapiList, WalkKeepsHidapiOrderAndEndsWithNoMore)
{
    prl_dev_interface *iface[3] = {};
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(PRL_ENUM_FOUND, prl_dev_enum_interface(list, i, &iface[i])) << i;
    EXPECT_NE(iface[0], iface[1]);
    EXPECT_NE(iface[1], iface[2]);

    prl_dev_interface *untouched = iface[0];
    EXPECT_EQ(PRL_ENUM_NO_MORE, prl_dev_enum_interface(list, 3, &untouched));
    // UINT32_MAX checks that an index far past the end is refused as well, not just the first one
    // past it.
    EXPECT_EQ(PRL_ENUM_NO_MORE, prl_dev_enum_interface(list, UINT32_MAX, &untouched));

    // Each record's property comes from its node's vendor, product and release, in node order.
    EXPECT_EQ(property("HID\\VID_046D&PID_C52B&REV_1201", "HID\\VID_046D&PID_C52B"), read_property(0));
    EXPECT_EQ(property("HID\\VID_04D8&PID_003F&REV_0002", "HID\\VID_04D8&PID_003F"), read_property(1));
    EXPECT_EQ(property("HID\\VID_1234&PID_5678&REV_0000", "HID\\VID_1234&PID_5678"), read_property(2));
}

// The detail block is a 4-byte size field followed by the NUL-terminated path. For
// "/dev/hidraw12", 13 characters, that gives 4 + 13 + 1 = 18 bytes.
TEST_F(HidapiList, DetailCarriesThePathAfterTheSizeField)
{
    // The list keeps its own copy: hidapi's enumeration is freed right after
    // the list is built.
    std::strcpy(module_path, "/dev/gone");

    prl_dev_interface *iface = nullptr;
    ASSERT_EQ(PRL_ENUM_FOUND, prl_dev_enum_interface(list, 1, &iface));
    const uint32_t size = prl_dev_detail_size(list, iface);
    ASSERT_EQ(4u + std::strlen("/dev/hidraw12") + 1u, size);

    // The caller hands the block over uninitialised.
    std::vector<unsigned char> block(size + 8, 0xEE);
    // The block is given exactly `size` bytes; the 8 spare bytes after it stay 0xEE if nothing
    // overruns.
    const char *path = prl_dev_fetch_detail(list, iface, block.data(), size);
    // The returned pointer must point into the caller's block, just past the size field.
    ASSERT_EQ(reinterpret_cast<const char *>(block.data()) + 4, path);
    EXPECT_STREQ("/dev/hidraw12", path);
    uint32_t field = 0;
    // memcpy reads the field without assuming the vector's bytes are aligned for a uint32_t.
    std::memcpy(&field, block.data(), sizeof field);
    EXPECT_EQ(size, field) << "the size field must hold the detail's size";
    // block[size] is the first spare byte.
    EXPECT_EQ(0xEE, block[size]) << "wrote past the block";

    // A block one byte short is refused and left alone.
    std::vector<unsigned char> small(size - 1, 0xEE);
    // With 17 bytes for an 18-byte detail the fetch returns null and leaves every byte as it was.
    EXPECT_EQ(nullptr, prl_dev_fetch_detail(list, iface, small.data(), size - 1));
    EXPECT_EQ(std::vector<unsigned char>(size - 1, 0xEE), small);
}

// A node whose path was null still gets an interface, but its detail size is 0 and a fetch returns
// null even with 64 bytes of room.
TEST_F(HidapiList, NodeWithoutPathHasNoDetail)
{
    prl_dev_interface *iface = nullptr;
    ASSERT_EQ(PRL_ENUM_FOUND, prl_dev_enum_interface(list, 2, &iface));
    EXPECT_EQ(0u, prl_dev_detail_size(list, iface));
    unsigned char block[64];
    EXPECT_EQ(nullptr, prl_dev_fetch_detail(list, iface, block, sizeof block));
}

// Node 1's property is 54 bytes. A read copies min(length, 54) bytes and returns 1 only when the
// whole property, closing NUL included, fits.
TEST_F(HidapiList, HardwareIdReadCopiesAtMostTheGivenLength)
{
    const std::string whole = property("HID\\VID_04D8&PID_003F&REV_0002", "HID\\VID_04D8&PID_003F");
    prl_dev_record *rec = prl_dev_enum_device(list, 1);
    ASSERT_EQ(whole.size(), prl_dev_hardware_id_length(list, rec));

    struct ReadCase {
        uint32_t length;
        int result;
        size_t copied;
    };
    const ReadCase cases[] = {
        {10, 0, 10},                                             // too short: a prefix and a failure
        {static_cast<uint32_t>(whole.size() - 1), 0, whole.size() - 1}, // the closing NUL missing
        {static_cast<uint32_t>(whole.size()), 1, whole.size()},
        {2048, 1, whole.size()},                                 // room to spare: only the property
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<char> buf(2048, 0x7F);
        EXPECT_EQ(c.result, prl_dev_read_hardware_id(list, rec, buf.data(), c.length));
        EXPECT_EQ(whole.substr(0, c.copied), std::string(buf.data(), c.copied));
        // The byte right after the copied count must still hold the 0x7F fill.
        EXPECT_EQ(0x7F, buf[c.copied]) << "copied more than asked";
    }
}

// Index 3 is one past the last node. enum_device still hands back a record, but it has no
// property: length 0, and the read fails.
TEST_F(HidapiList, DeviceRecordPastTheEndHasNoProperty)
{
    prl_dev_record *rec = prl_dev_enum_device(list, 3);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(0u, prl_dev_hardware_id_length(list, rec));
    char buf[16] = {};
    EXPECT_EQ(0, prl_dev_read_hardware_id(list, rec, buf, sizeof buf));
}

// A null enumeration, which is what hidapi gives when it finds no device, still yields a list. It
// has no interfaces, yet enum_device returns a record for index 0.
TEST(HidapiEmptyList, IsAListWithNoInterfaces)
{
    prl_dev_list *list = prl_hidapi_build_list(nullptr);
    ASSERT_NE(nullptr, list);
    prl_dev_interface *iface = nullptr;
    EXPECT_EQ(PRL_ENUM_NO_MORE, prl_dev_enum_interface(list, 0, &iface));
    EXPECT_NE(nullptr, prl_dev_enum_device(list, 0));
    prl_dev_destroy_list(list);
}

// The real enumeration of this machine (usually no HID device at all): the
// walk the library makes must end with NO_MORE, and whatever devices exist
// must answer every question of the walk.
TEST(HidapiSystem, WalkOfThisMachineEndsWithNoMore)
{
    // Two rounds, so building and destroying a list a second time in the same process is also
    // exercised.
    for (int round = 0; round < 2; ++round) { // hidapi is initialised once, the list built anew
        SCOPED_TRACE(round);
        prl_dev_list *list = prl_dev_get_list();
        ASSERT_NE(nullptr, list);
        uint32_t i = 0;
        prl_enum_result r;
        prl_dev_interface *iface = nullptr;
        // The i < 4096 cap stops a walk that never ends. If it is hit, r is still FOUND and the
        // check after the loop fails.
        while ((r = prl_dev_enum_interface(list, i, &iface)) == PRL_ENUM_FOUND && i < 4096) {
            prl_dev_record *rec = prl_dev_enum_device(list, i);
            const uint32_t len = prl_dev_hardware_id_length(list, rec);
            ASSERT_GT(len, 0u);
            // An upper bound of 2040 keeps each read well inside the 2048-byte buffer below.
            ASSERT_LE(len, 2040u);
            std::vector<char> buf(2048);
            // Each read asks for exactly the reported length, which must succeed.
            ASSERT_EQ(1, prl_dev_read_hardware_id(list, rec, buf.data(), len));
            EXPECT_EQ(0, std::strncmp(buf.data(), "HID\\VID_", 8));
            const uint32_t size = prl_dev_detail_size(list, iface);
            // A size of 0 marks an interface without a path; such interfaces have no detail to
            // fetch.
            if (size != 0) {
                std::vector<char> block(size);
                const char *path = prl_dev_fetch_detail(list, iface, block.data(), size);
                ASSERT_NE(nullptr, path);
                // Each real detail must follow the same layout: the 4-byte field, the path and its
                // NUL.
                EXPECT_EQ(size, 4u + std::strlen(path) + 1u);
            }
            ++i;
        }
        EXPECT_EQ(PRL_ENUM_NO_MORE, r) << "after " << i << " interfaces";
        prl_dev_destroy_list(list);
    }
}

// Opening a missing node, a path in a missing folder, or an empty path must give no channel, for
// writing and for reading alike.
TEST(HidapiOpen, PathThatCannotBeOpenedGivesNoChannel)
{
    const char *paths[] = {"/dev/hidraw-purlane-missing", "/nonexistent/dir/hidraw0", ""};
    for (const char *path : paths) {
        for (prl_access access : {PRL_ACCESS_WRITE, PRL_ACCESS_READ}) {
            SCOPED_TRACE(std::string(path) + (access == PRL_ACCESS_WRITE ? " write" : " read"));
            prl_channel ch = prl_dev_open(path, access);
            EXPECT_EQ(nullptr, ch);
            // A channel returned by mistake is closed, so the failed expectation does not leak it.
            if (ch != nullptr)
                prl_dev_close(ch);
        }
    }
}

} // namespace
