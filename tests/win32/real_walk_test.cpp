/*
 * The backend against the real SetupAPI and kernel32 of the running system
 * (Wine in the build's test runs). PURLANE_TEST_HID tells what the system
 * offers: "present" (some HID interfaces, none of them the module) or
 * "absent" (no HID interface at all). Unset, as on a real Windows machine,
 * only the end of the walk is checked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device.h"
#include "win32_api.h"

namespace {

std::string HidSetup()
{
    const char *v = std::getenv("PURLANE_TEST_HID");
    return v ? v : "";
}

/* Device paths of every interface the walk finds; fails the test if the walk
 * does not end with "no more". */
std::vector<std::string> Walk()
{
    std::vector<std::string> paths;
    prl_dev_list *list = prl_dev_get_list();
    EXPECT_NE(list, nullptr);
    if (list == nullptr)
        return paths;
    prl_enum_result r;
    for (uint32_t i = 0;; ++i) {
        prl_dev_interface *iface = nullptr;
        r = prl_dev_enum_interface(list, i, &iface);
        if (r != PRL_ENUM_FOUND)
            break;
        if (i >= 1000) {
            ADD_FAILURE() << "the walk does not end";
            break;
        }
        /* The two-call requests work against the real SetupAPI. */
        prl_dev_record *device = prl_dev_enum_device(list, i);
        uint32_t length = prl_dev_hardware_id_length(list, device);
        EXPECT_GT(length, 0u) << "interface " << i;
        if (length > 0 && length <= 2040) {
            char ids[2048];
            std::memset(ids, 0, sizeof ids);
            EXPECT_EQ(prl_dev_read_hardware_id(list, device, ids, length), 1);
            EXPECT_EQ(std::strncmp(ids, "HID\\", 4), 0) << ids;
        }
        uint32_t size = prl_dev_detail_size(list, iface);
        EXPECT_GT(size, 0u) << "interface " << i;
        if (size > 0) {
            std::vector<char> block(size);
            const char *path = prl_dev_fetch_detail(list, iface, block.data(), size);
            EXPECT_NE(path, nullptr);
            if (path) {
                EXPECT_GT(std::strlen(path), 0u);
                paths.push_back(path);
            }
        }
    }
    EXPECT_EQ(r, PRL_ENUM_NO_MORE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    prl_dev_destroy_list(list);
    return paths;
}

} // namespace

TEST(Win32RealWalk, EndsWithNoMoreItems)
{
    const std::string setup = HidSetup();
    ASSERT_TRUE(setup.empty() || setup == "present" || setup == "absent")
        << "PURLANE_TEST_HID=" << setup;
    std::vector<std::string> paths = Walk();
    if (setup == "absent") {
        EXPECT_TRUE(paths.empty());
    } else if (setup == "present") {
        EXPECT_FALSE(paths.empty());
    }
    for (const std::string &p : paths)
        std::printf("interface: %s\n", p.c_str());
}

/* A real device that sends nothing: the read gives up within its bound, the
 * buffer stays as it was, and discarding does not wait. */
TEST(Win32RealWalk, SilentDeviceReadEndsWithinTheBound)
{
    if (HidSetup() != "present")
        GTEST_SKIP() << "needs Wine's own HID interfaces (PURLANE_TEST_HID=present)";
    std::vector<std::string> paths = Walk();
    ASSERT_FALSE(paths.empty());

    prl_channel write = prl_dev_open(paths[0].c_str(), PRL_ACCESS_WRITE);
    prl_channel read = prl_dev_open(paths[0].c_str(), PRL_ACCESS_READ);
    ASSERT_NE(read, nullptr) << "error " << GetLastError();

    unsigned char report[PRL_REPORT_SIZE];
    std::memset(report, 0xA5, sizeof report);
    ULONGLONG start = GetTickCount64();
    prl_io_result r = prl_dev_read(read, report);
    ULONGLONG elapsed = GetTickCount64() - start;
    std::printf("read: result %d after %llu ms\n", static_cast<int>(r),
                static_cast<unsigned long long>(elapsed));
    EXPECT_NE(r, PRL_IO_OK);
    EXPECT_LT(elapsed, 3000u);
    for (unsigned char b : report)
        ASSERT_EQ(b, 0xA5);

    start = GetTickCount64();
    prl_dev_discard_input(read);
    elapsed = GetTickCount64() - start;
    EXPECT_LT(elapsed, 500u);

    prl_dev_close(read);
    prl_dev_close(write);
}
