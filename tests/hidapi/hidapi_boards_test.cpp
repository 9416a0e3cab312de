// Both kinds of board through the library's core and the real hidapi
// backend, with only hidapi's device calls replaced: this program defines
// hid_init, hid_enumerate, hid_free_enumeration, hid_open_path, hid_close,
// hid_write, hid_read_timeout, hid_send_feature_report and
// hid_get_feature_report, and its definitions win over the shared library's.
//
// The stand-ins: a two-relay module (04D8:003F) answering its requests with
// input reports, and HID relay boards (16C0:05DF) switched and read by
// feature reports, each with the product string the test gives it. Each
// device's node is a regular file in a folder of the test's own, which the
// backend's exchange lock opens as it would open /dev/hidrawN; removing the
// file unplugs the device.
#include <gtest/gtest.h>

#include <hidapi/hidapi.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "purlane.h"
#include "purlane_modules.h"

namespace {

namespace wire = purlane::boards::hid_relay;
namespace module_wire = purlane::boards::purlane_module;

// One simulated device. The relay-board fields and the module's slots sit side by side, and the
// counters record what the library did to it.
struct FakeDevice {
    std::string path;
    unsigned short vendor = 0, product_id = 0;
    bool has_product = true;
    std::wstring product;
    // a relay board
    unsigned relays = 0;
    unsigned char serial[5] = {'A', 'B', 'C', 'D', 'E'};
    // Bit n-1 stands for relay n, as the set-feature handler computes it.
    unsigned char states = 0; // data byte 7 as the board reports it
    // When set, each feature report is counted and recorded but the relay states stay as they are.
    bool ignores_sets = false;
    // the module
    unsigned char module_relays[2] = {};
    // what the library did to it
    unsigned opens = 0, sets = 0, gets = 0;
    // Every feature report of the right size, recorded before ignores_sets is looked at.
    std::vector<wire::Report> set_reports;
};

// One per successful hid_open_path. The hid_device pointer given to the library is this object's
// address, and hid_close frees it.
struct FakeHandle {
    FakeDevice *device;
    std::deque<std::vector<unsigned char>> input; // reports without their ID byte
};

// The per-test temporary folder holding the device files.
std::string g_dir;
// unique_ptr keeps each FakeDevice at a fixed address, so the references and handle pointers to it
// stay valid as the vector grows.
std::vector<std::unique_ptr<FakeDevice>> g_devices;
// Open handles. hid_write delivers to each handle here, and TearDown expects the vector to be
// empty.
std::vector<FakeHandle *> g_handles;
// Backing storage for hid_enumerate's result. It is cleared on each call, so only the latest
// enumeration's pointers are usable.
std::vector<hid_device_info> g_infos;

// A get-feature that blocks until the test lets it go.
std::mutex g_block_mutex;
std::condition_variable g_block_wake;
// While true, every get-feature call waits.
bool g_block_gets = false;

// A device counts as plugged in for exactly as long as its file exists.
bool Present(const FakeDevice &d)
{
    struct stat st;
    return stat(d.path.c_str(), &st) == 0;
}

FakeHandle *HandleOf(hid_device *dev) { return reinterpret_cast<FakeHandle *>(dev); }

// The module's answer to a request (the 65-byte buffer, ID first).
module_wire::Report ModuleAnswer(FakeDevice &d, const unsigned char *request)
{
    // The reply starts all zero and echoes the command byte. A command this switch does not know
    // gets only the echo.
    module_wire::Report reply{};
    reply[1] = request[1];
    switch (request[1]) {
    case CMD_IDENTIFY: reply[2] = MODULE_SIGNATURE; break;
    case CMD_GET_VERSION: reply[2] = 7; break;
    case CMD_GET_SERIAL:
        reply[2] = 7;
        std::memcpy(reply.data() + 3, "MOD-001", 7);
        break;
    case CMD_WRITE_RELAY:
        // Only the low bit of the relay byte is used, so it always selects one of the two slots.
        d.module_relays[request[2] & 1] = request[3];
        reply[2] = 1;
        break;
    case CMD_READ_RELAY:
        reply[2] = request[2];
        reply[3] = d.module_relays[request[2] & 1];
        break;
    }
    return reply;
}

} // namespace

extern "C" {

// Nothing to set up, so it always reports success.
int hid_init(void) { return 0; }

// Ignores the vendor and product filters and lists every device whose file still exists, each with
// release 0x0100.
struct hid_device_info *hid_enumerate(unsigned short, unsigned short)
{
    g_infos.clear();
    for (const auto &d : g_devices) {
        if (!Present(*d))
            continue;
        hid_device_info info{};
        info.path = const_cast<char *>(d->path.c_str());
        info.vendor_id = d->vendor;
        info.product_id = d->product_id;
        info.release_number = 0x0100;
        info.product_string = d->has_product ? const_cast<wchar_t *>(d->product.c_str()) : nullptr;
        g_infos.push_back(info);
    }
    // Chains each entry to the next. The last entry's next stays null from info{}.
    for (std::size_t i = 0; i + 1 < g_infos.size(); ++i)
        g_infos[i].next = &g_infos[i + 1];
    // Returns null, as hidapi does, when no device is present.
    return g_infos.empty() ? nullptr : g_infos.data();
}

// Nothing to free, because g_infos owns the nodes.
void hid_free_enumeration(struct hid_device_info *) {}

// Opens only a device whose path matches and whose file exists, and counts the open.
hid_device *hid_open_path(const char *path)
{
    for (const auto &d : g_devices)
        if (d->path == path && Present(*d)) {
            ++d->opens;
            g_handles.push_back(new FakeHandle{d.get(), {}});
            return reinterpret_cast<hid_device *>(g_handles.back());
        }
    return nullptr;
}

// Forgets the handle so writes stop reaching it, then frees it.
void hid_close(hid_device *dev)
{
    FakeHandle *h = HandleOf(dev);
    std::erase(g_handles, h);
    delete h;
}

// Only the module accepts writes, and only reports of REPORT_SIZE bytes. Its reply is produced at
// once.
int hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    FakeDevice &d = *HandleOf(dev)->device;
    if (!Present(d) || d.vendor != module_wire::kVendor || length != REPORT_SIZE)
        return -1;
    const module_wire::Report reply = ModuleAnswer(d, data);
    // The reply is queued without its ID byte, on each handle open to this device.
    for (FakeHandle *h : g_handles) // every open reader gets every input report
        if (h->device == &d)
            h->input.emplace_back(reply.begin() + 1, reply.end());
    return static_cast<int>(length);
}

// The timeout is ignored. An empty queue returns 0 at once, and a missing file returns -1.
int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int)
{
    FakeHandle *h = HandleOf(dev);
    if (!Present(*h->device))
        return -1;
    if (h->input.empty())
        return 0; // standing for a read that waited out its bound
    // A reply longer than the caller's buffer is cut to fit.
    const std::size_t n = std::min(length, h->input.front().size());
    std::memcpy(data, h->input.front().data(), n);
    h->input.pop_front();
    return static_cast<int>(n);
}

// Refuses the report if the file is gone or the length is not kReportSize. Otherwise it counts and
// records the report, then switches relays unless ignores_sets is set.
int hid_send_feature_report(hid_device *dev, const unsigned char *data, size_t length)
{
    FakeDevice &d = *HandleOf(dev)->device;
    if (!Present(d) || length != wire::kReportSize)
        return -1;
    ++d.sets;
    wire::Report r{};
    std::memcpy(r.data(), data, length);
    d.set_reports.push_back(r);
    if (d.ignores_sets)
        return static_cast<int>(length);
    const unsigned all = wire::AllRelays(d.relays);
    // For relay 3 the bit is 1 << 2 = 0x04. Relay 0 or a relay past the count gives 0, so
    // single-relay commands then change nothing.
    const unsigned bit = data[2] >= 1 && data[2] <= d.relays ? 1u << (data[2] - 1) : 0u;
    switch (data[1]) {
    case wire::kRelayOn: d.states |= bit; break;
    case wire::kRelayOff: d.states &= ~bit; break;
    case wire::kAllOn: d.states |= all; break;
    case wire::kAllOff: d.states &= ~all; break;
    }
    return static_cast<int>(length);
}

// Waits while g_block_gets is set, then checks the file. A device unplugged during the wait
// therefore fails with -1.
int hid_get_feature_report(hid_device *dev, unsigned char *data, size_t length)
{
    FakeDevice &d = *HandleOf(dev)->device;
    {
        std::unique_lock lock(g_block_mutex);
        g_block_wake.wait(lock, [] { return !g_block_gets; });
    }
    if (!Present(d) || length != wire::kReportSize)
        return -1;
    ++d.gets;
    // Byte 0 is left as the caller set it; the rest is zeroed, then the serial and states are
    // placed at the offsets the wire header defines.
    std::memset(data + 1, 0, length - 1);
    std::memcpy(data + wire::kSerialOffset, d.serial, sizeof d.serial);
    data[wire::kStatesOffset] = d.states;
    return static_cast<int>(length);
}

} // extern "C"

namespace {

class Boards : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the array must be writable.
        char dir[] = "/tmp/purlane-boards-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        g_dir = dir;
    }
    void TearDown() override
    {
        // Checks that each test closed every channel it opened.
        EXPECT_TRUE(g_handles.empty()) << "a channel was left open";
        for (const auto &d : g_devices)
            unlink(d->path.c_str());
        g_devices.clear();
        rmdir(g_dir.c_str());
    }

    // Adds a device named hidraw<index> in the test folder. A null name means hidapi reports no
    // product string.
    FakeDevice &Add(unsigned short vendor, unsigned short product, const wchar_t *name)
    {
        auto d = std::make_unique<FakeDevice>();
        d->path = g_dir + "/hidraw" + std::to_string(g_devices.size());
        d->vendor = vendor;
        d->product_id = product;
        d->has_product = name != nullptr;
        d->product = name != nullptr ? name : L"";
        // Creating the empty file is what makes the device present.
        if (FILE *f = std::fopen(d->path.c_str(), "w"))
            std::fclose(f);
        g_devices.push_back(std::move(d));
        return *g_devices.back();
    }
    // The module's IDs are 04D8:003F.
    FakeDevice &AddModule() { return Add(0x04D8, 0x003F, L"Relay module"); }
    FakeDevice &AddBoard(unsigned relays)
    {
        // A relay board gets 16C0:05DF and the product string "USBRelay" followed by its relay
        // count.
        FakeDevice &d = Add(0x16C0, 0x05DF, (L"USBRelay" + std::to_wstring(relays)).c_str());
        d.relays = relays;
        return d;
    }

    // Asks once with no buffer to learn the count, then again with a vector of that size.
    static std::vector<prl_board_info> List()
    {
        std::size_t count = 0;
        EXPECT_EQ(prl_list_boards(nullptr, 0, &count), PRL_OK);
        std::vector<prl_board_info> boards(count);
        EXPECT_EQ(prl_list_boards(boards.data(), boards.size(), &count), PRL_OK);
        EXPECT_EQ(count, boards.size());
        return boards;
    }
};

// A closing handle.
struct Closer {
    // Lets unique_ptr close a module when the Handle goes away.
    void operator()(prl_module *m) const { prl_close(m); }
};
using Handle = std::unique_ptr<prl_module, Closer>;

// Uses EXPECT, not ASSERT, so a failed open returns an empty Handle that the caller must check.
Handle OpenFirst()
{
    prl_module *m = nullptr;
    EXPECT_EQ(prl_open_first(&m), PRL_OK);
    return Handle(m);
}

// Only the module and the two devices with an exact "USBRelay2" or "USBRelay8" name at 16C0:05DF
// are listed. Every other 16C0 device is passed over without being opened.
TEST_F(Boards, ListsBothKindsAndPassesOverEveryOther16c0Device)
{
    FakeDevice &gadget = Add(0x16C0, 0x05DF, L"Gadget");
    AddModule();
    FakeDevice &two = AddBoard(2);
    std::vector<FakeDevice *> foreign = {
        &gadget,
        &Add(0x1234, 0x5678, L"USBRelay2"),  // the name, another id
        &Add(0x16C0, 0x05DF, L"USBRelay3"),  // no such count
        &Add(0x16C0, 0x05DF, L"USBRelay22"), // more after the count
        &Add(0x16C0, 0x05DF, L"usbrelay2"),  // another case
        &Add(0x16C0, 0x05DF, nullptr),       // no product string
        &Add(0x16C0, 0x05DF, (L"USBRelay2" + std::wstring(100, L' ')).c_str()), // cut short
    };
    FakeDevice &eight = AddBoard(8);
    // The serial holds a NUL and 0xFF, so it is compared by length, not as a C string.
    const unsigned char raw[5] = {'Z', 0, 0xFF, '1', '2'}; // any bytes
    std::memcpy(eight.serial, raw, 5);
    two.states = 0x02;

    // The order follows the file order hid_enumerate reports: the module (added second), then the
    // 2-relay board, then the 8-relay one.
    const std::vector<prl_board_info> boards = List();
    ASSERT_EQ(boards.size(), 3u);
    // A relay board reports version 0; the module answers 7.
    struct Expected {
        int kind;
        unsigned relays;
        std::string serial;
        unsigned char version;
    } expected[] = {
        {PRL_KIND_PURLANE, 2, "MOD-001", 7},
        {PRL_KIND_HID_RELAY, 2, "ABCDE", 0},
        {PRL_KIND_HID_RELAY, 8, std::string(reinterpret_cast<const char *>(raw), 5), 0},
    };
    for (std::size_t i = 0; i < boards.size(); ++i) {
        SCOPED_TRACE(i);
        const prl_module_info &m = boards[i].module;
        EXPECT_EQ(boards[i].kind, expected[i].kind);
        EXPECT_EQ(boards[i].relays, expected[i].relays);
        EXPECT_EQ(m.status, PRL_OK);
        EXPECT_EQ(m.identified, 1);
        EXPECT_EQ(m.version, expected[i].version);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.serial), m.serial_length),
                  expected[i].serial);
    }
    EXPECT_STREQ(boards[1].module.path, two.path.c_str());
    EXPECT_STREQ(boards[2].module.path, eight.path.c_str());
    // Each rejected device must be turned away by its IDs and product string alone, without ever
    // being opened.
    for (const FakeDevice *d : foreign)
        EXPECT_EQ(d->opens, 0u) << d->path << " is no relay board";
    // The relays' states were read, not changed.
    EXPECT_EQ(two.sets, 0u);
    // Listing read relay 2's set bit without any set-feature going out.
    EXPECT_EQ(two.states, 0x02);

    // The old list: the same boards in the same order.
    std::size_t count = 0;
    // The older listing call must agree with prl_list_boards on paths and order.
    prl_module_info modules[4];
    ASSERT_EQ(prl_list_modules(modules, 4, &count), PRL_OK);
    ASSERT_EQ(count, boards.size());
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_STREQ(modules[i].path, boards[i].module.path);
}

// Every relay count: the relays' range, the reports that switch them, all
// relays read in one get-feature and switched in one set-feature, and each
// switch confirmed by reading the board back.
TEST_F(Boards, RelaysOfEveryCount)
{
    // For each count the fixture is torn down and set up by hand, so each count starts with a
    // fresh folder and a single board.
    for (unsigned relays : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE(relays);
        TearDown();
        SetUp();
        FakeDevice &board = AddBoard(relays);
        // prl_get_relays must still report 0, so the library masks off the bits beyond the board's
        // count.
        board.states = 0xFF & ~wire::AllRelays(relays); // bits beyond the board: no relays
        Handle m = OpenFirst();
        ASSERT_TRUE(m);
        EXPECT_EQ(prl_module_kind(m.get()), PRL_KIND_HID_RELAY);
        EXPECT_EQ(prl_module_relays(m.get()), relays);

        // Starting from 99 makes a written 0 visible.
        unsigned mask = 99;
        unsigned gets = board.gets;
        ASSERT_EQ(prl_get_relays(m.get(), &mask), PRL_OK);
        EXPECT_EQ(mask, 0u);
        EXPECT_EQ(board.gets, gets + 1);

        for (unsigned relay = 1; relay <= relays; ++relay) {
            ASSERT_EQ(prl_set_relay(m.get(), relay, 1), PRL_OK);
            // Switching one relay on sends a set-feature report of ID 0, 0xFF and the relay
            // number, with every other byte zero.
            EXPECT_EQ(board.set_reports.back(), wire::Report({0, 0xFF, static_cast<unsigned char>(relay)}));
            int on = 0;
            ASSERT_EQ(prl_get_relay(m.get(), relay, &on), PRL_OK);
            EXPECT_EQ(on, 1);
        }
        gets = board.gets;
        ASSERT_EQ(prl_get_relays(m.get(), &mask), PRL_OK);
        // After all relays are on, one get-feature reads the whole mask.
        EXPECT_EQ(mask, wire::AllRelays(relays));
        EXPECT_EQ(board.gets, gets + 1);

        ASSERT_EQ(prl_set_relay(m.get(), relays, 0), PRL_OK);
        // Switching the last relay off sends 0xFD and its number.
        EXPECT_EQ(board.set_reports.back(), wire::Report({0, 0xFD, static_cast<unsigned char>(relays)}));

        // prl_set_all sends one report, 0xFC for off and 0xFE for on, and the mask read back must
        // match.
        for (int on : {0, 1}) {
            const unsigned sets = board.sets;
            ASSERT_EQ(prl_set_all(m.get(), on), PRL_OK);
            EXPECT_EQ(board.sets, sets + 1);
            EXPECT_EQ(board.set_reports.back(), wire::Report({0, static_cast<unsigned char>(on ? 0xFE : 0xFC)}));
            ASSERT_EQ(prl_get_relays(m.get(), &mask), PRL_OK);
            EXPECT_EQ(mask, on ? wire::AllRelays(relays) : 0u);
        }

        const unsigned sets = board.sets;
        gets = board.gets;
        int on = 0;
        // Relay 0, one past the count, and 255 are each rejected before any report reaches the
        // board, as the unchanged counters confirm.
        for (unsigned outside : {0u, relays + 1, 255u}) {
            EXPECT_EQ(prl_set_relay(m.get(), outside, 1), PRL_E_INVALID_ARGUMENT) << outside;
            EXPECT_EQ(prl_get_relay(m.get(), outside, &on), PRL_E_INVALID_ARGUMENT) << outside;
        }
        EXPECT_EQ(board.sets, sets) << "a relay out of range reached the board";
        EXPECT_EQ(board.gets, gets);
    }
}

// Two boards and a module are present. Opening by serial "QWERT" must pick the second board, the
// one that has that serial.
TEST_F(Boards, SerialNumberVersionAndOpeningBySerial)
{
    FakeDevice &first = AddBoard(4);
    FakeDevice &second = AddBoard(2);
    std::memcpy(second.serial, "QWERT", 5);
    AddModule();

    prl_module *raw = nullptr;
    ASSERT_EQ(prl_open_serial(reinterpret_cast<const unsigned char *>("QWERT"), 5, &raw), PRL_OK);
    Handle m(raw);
    EXPECT_STREQ(prl_module_path(m.get()), second.path.c_str());
    unsigned char serial[PRL_SERIAL_MAX] = {};
    std::size_t length = 0;
    ASSERT_EQ(prl_get_serial(m.get(), serial, sizeof serial, &length), PRL_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(serial), length), "QWERT");
    // A 4-byte buffer cannot hold the 5-byte serial, so the call is refused.
    EXPECT_EQ(prl_get_serial(m.get(), serial, 4, &length), PRL_E_INVALID_ARGUMENT);
    unsigned char version = 42;
    // Relay boards have no version: the call fails and leaves the output at 42.
    EXPECT_EQ(prl_get_version(m.get(), &version), PRL_E_NOT_SUPPORTED);
    EXPECT_EQ(version, 42);
    // Closes the first channel before the next open.
    m.reset();

    ASSERT_EQ(prl_open_path(first.path.c_str(), &raw), PRL_OK);
    m.reset(raw);
    EXPECT_EQ(prl_module_relays(m.get()), 4u);
    m.reset();

    // Once both boards share the serial, opening by it fails as ambiguous and leaves the output
    // null.
    std::memcpy(first.serial, "QWERT", 5);
    EXPECT_EQ(prl_open_serial(reinterpret_cast<const unsigned char *>("QWERT"), 5, &raw), PRL_E_AMBIGUOUS);
    EXPECT_EQ(raw, nullptr);
}

// The board records reports but never switches. Turning relays on fails the read-back check, while
// turning all off succeeds because every relay already reads off.
TEST_F(Boards, SwitchNotReadBackFails)
{
    FakeDevice &board = AddBoard(2);
    board.ignores_sets = true;
    Handle m = OpenFirst();
    ASSERT_TRUE(m);
    EXPECT_EQ(prl_set_relay(m.get(), 1, 1), PRL_E_UNEXPECTED_REPLY);
    EXPECT_EQ(prl_set_all(m.get(), 1), PRL_E_UNEXPECTED_REPLY);
    EXPECT_EQ(prl_set_all(m.get(), 0), PRL_OK); // it reads as asked
}

// Removing the file unplugs the board under an open channel. Both calls report the unplug, and no
// set-feature got past the presence check.
TEST_F(Boards, UnpluggedBoard)
{
    FakeDevice &board = AddBoard(2);
    Handle m = OpenFirst();
    ASSERT_TRUE(m);
    ASSERT_EQ(unlink(board.path.c_str()), 0);
    unsigned mask = 0;
    EXPECT_EQ(prl_set_relay(m.get(), 1, 1), PRL_E_UNPLUGGED);
    EXPECT_EQ(prl_get_relays(m.get(), &mask), PRL_E_UNPLUGGED);
    EXPECT_EQ(board.sets, 0u);
}

// Makes every get-feature wait. prl_get_relays must give up with a timeout no sooner than one
// bound and before three.
TEST_F(Boards, HungGetFeatureTimesOutWithinTheBound)
{
    AddBoard(2);
    Handle m = OpenFirst();
    ASSERT_TRUE(m);
    {
        std::lock_guard lock(g_block_mutex);
        g_block_gets = true;
    }
    const auto release = [] {
        {
            std::lock_guard lock(g_block_mutex);
            g_block_gets = false;
        }
        g_block_wake.notify_all();
    };
    // The board answers at last, well after the bound; a caller that waited
    // for it would see it, late.
    std::thread late([&] {
        {
            std::unique_lock lock(g_block_mutex);
            // The late thread waits four bounds at most, and wakes early if the main thread's
            // release clears the flag first.
            g_block_wake.wait_for(lock, std::chrono::milliseconds(PRL_IO_TIMEOUT_MS * 4),
                                  [] { return !g_block_gets; });
        }
        release();
    });
    const auto start = std::chrono::steady_clock::now();
    unsigned mask = 0;
    EXPECT_EQ(prl_get_relays(m.get(), &mask), PRL_E_TIMEOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    // Clears the flag so a get still waiting returns, and ends the late thread's wait.
    release();
    late.join();
    // One bound for the get; the walk that tells a timeout from an unplug
    // asks for nothing of the board.
    EXPECT_LT(took, std::chrono::milliseconds(PRL_IO_TIMEOUT_MS * 3));
    EXPECT_GE(took, std::chrono::milliseconds(PRL_IO_TIMEOUT_MS));
    // The late answer is dropped; the next call works.
    ASSERT_EQ(prl_get_relays(m.get(), &mask), PRL_OK);
}

// The six-function interface connects only to the module, never opening the relay board, and
// drives the module's relays and version through it.
TEST_F(Boards, SixFunctionsFindOnlyTheModule)
{
    FakeDevice &board = AddBoard(2);
    FakeDevice &module = AddModule();
    ASSERT_EQ(PRL_Connect(), 1);
    EXPECT_EQ(board.opens, 0u);
    // Relay 2 ends up in the module's second slot.
    EXPECT_EQ(PRL_WriteRele(2, 1), 1);
    EXPECT_EQ(module.module_relays[1], 1);
    EXPECT_EQ(PRL_ReadRele(2), RELAY_ON);
    EXPECT_EQ(PRL_GetVersion(), 7);
    EXPECT_EQ(PRL_Disconnect(), 1);

    // With the module unplugged, connecting fails, and the relay board is still never opened or
    // asked anything.
    ASSERT_EQ(unlink(module.path.c_str()), 0);
    EXPECT_EQ(PRL_Connect(), 0);
    EXPECT_EQ(board.opens, 0u);
    EXPECT_EQ(board.sets + board.gets, 0u);
}

} // namespace
