// The HID relay board: its answers to feature reports for every relay count,
// what it refuses, its faults through the device seam, how it is listed, and
// its place in the state file.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "device.h"
#include "virtual_backend.h"
#include "virtual_machine.h"
#include "virtual_support.h"

namespace {

using Feature = std::array<unsigned char, VM_FEATURE_SIZE>;

Feature Command(unsigned char code, unsigned char relay = 0)
{
    return Feature{0, code, relay};
}

vm_module Board(unsigned relays, const char *serial = "ABCDE")
{
    vm_module m;
    vm_module_default(&m);
    EXPECT_EQ(vm_module_set_kind(&m, VM_KIND_HID_RELAY, relays), 1);
    vm_module_set_serial(&m, serial);
    return m;
}

// The mask byte of a get-feature, or -1 when the board did not answer.
int Mask(vm_module &m)
{
    Feature f{};
    return vm_feature_get(&m, f.data(), f.size()) == VM_FEATURE_OK ? f[8] : -1;
}

std::string Product(const vm_module &m)
{
    char text[VM_PRODUCT_MAX + 1];
    return vm_module_product(&m, text, sizeof text) ? text : "(none)";
}

// Every relay of a board with 1, 2, 4 or 8 relays goes on and off by itself,
// all of them at once, and the mask says so bit by bit; relays the board has
// not and commands it does not know change nothing; the serial number fills
// data bytes 0-4.
TEST(HidRelayBoard, SwitchesAndReportsEveryRelayItHas)
{
    for (unsigned relays : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE(relays);
        vm_module m = Board(relays);
        const int all = (1 << relays) - 1;
        EXPECT_EQ(Product(m), "USBRelay" + std::to_string(relays));
        for (unsigned n = 1; n <= relays; n++) {
            Feature on = Command(0xFF, static_cast<unsigned char>(n));
            ASSERT_EQ(vm_feature_set(&m, on.data(), on.size()), VM_FEATURE_OK);
            EXPECT_EQ(Mask(m), 1 << (n - 1)) << "relay " << n << " alone";
            EXPECT_EQ(m.relay[n - 1], 1);
            Feature off = Command(0xFD, static_cast<unsigned char>(n));
            ASSERT_EQ(vm_feature_set(&m, off.data(), off.size()), VM_FEATURE_OK);
            EXPECT_EQ(Mask(m), 0);
        }
        const Feature all_on = Command(0xFE), all_off = Command(0xFC);
        ASSERT_EQ(vm_feature_set(&m, all_on.data(), 2), VM_FEATURE_OK) << "ID and command only";
        EXPECT_EQ(Mask(m), all);
        const auto beyond = static_cast<unsigned char>(relays + 1);
        for (const Feature &ignored : {Command(0xFD, 0), Command(0xFD, beyond), Command(0xFF, beyond),
                                       Command(0xFD, 0xFF), Command(0x00, 1), Command(0x42, 1)})
            EXPECT_EQ(vm_feature_set(&m, ignored.data(), ignored.size()), VM_FEATURE_OK);
        EXPECT_EQ(Mask(m), all) << "no relay beyond the board's, no unknown command";
        for (unsigned i = relays; i < VM_RELAYS_MAX; i++)
            EXPECT_EQ(m.relay[i], 0) << "relay " << i + 1 << " the board has not";
        ASSERT_EQ(vm_feature_set(&m, all_off.data(), all_off.size()), VM_FEATURE_OK);
        EXPECT_EQ(Mask(m), 0);

        Feature got{};
        got.fill(0xAA);
        got[0] = 0;
        ASSERT_EQ(vm_feature_get(&m, got.data(), got.size()), VM_FEATURE_OK);
        EXPECT_EQ(got, (Feature{0, 'A', 'B', 'C', 'D', 'E', 0, 0, 0}));
    }
    vm_module shorter = Board(2, "AB");
    Feature got{};
    ASSERT_EQ(vm_feature_get(&shorter, got.data(), got.size()), VM_FEATURE_OK);
    EXPECT_EQ(got, (Feature{0, 'A', 'B', 0, 0, 0, 0, 0, 0})) << "a short serial number is zero-filled";
}

// What no board takes: feature reports of the module, report IDs other than
// 0, lengths a feature report has not; a HID relay board answers no 65-byte
// request, and a relay count its kind has not is refused.
TEST(HidRelayBoard, Refusals)
{
    vm_module module;
    vm_module_default(&module);
    Feature on = Command(0xFF, 1), get{};
    EXPECT_EQ(vm_feature_set(&module, on.data(), on.size()), VM_FEATURE_REFUSED);
    EXPECT_EQ(vm_feature_get(&module, get.data(), get.size()), VM_FEATURE_REFUSED);
    EXPECT_EQ(Product(module), "(none)");

    vm_module m = Board(4);
    Feature numbered = on;
    numbered[0] = 1;
    EXPECT_EQ(vm_feature_set(&m, numbered.data(), numbered.size()), VM_FEATURE_REFUSED);
    EXPECT_EQ(vm_feature_set(&m, on.data(), 1), VM_FEATURE_REFUSED);
    std::array<unsigned char, VM_FEATURE_SIZE + 1> longer{0, 0xFF, 1};
    EXPECT_EQ(vm_feature_set(&m, longer.data(), longer.size()), VM_FEATURE_REFUSED);
    EXPECT_EQ(vm_feature_get(&m, get.data(), VM_FEATURE_SIZE - 1), VM_FEATURE_REFUSED);
    get[0] = 2;
    EXPECT_EQ(vm_feature_get(&m, get.data(), get.size()), VM_FEATURE_REFUSED);
    EXPECT_EQ(Mask(m), 0) << "nothing refused switched a relay";

    std::array<unsigned char, VM_REPORT_SIZE> request{0, 0x84, 0, 1}, reply{};
    EXPECT_EQ(vm_module_answer(&m, request.data(), reply.data()), 0);
    EXPECT_EQ(m.relay[0], 0);

    for (unsigned bad : {3u, 5u, 9u}) {
        EXPECT_EQ(vm_module_set_kind(&m, VM_KIND_HID_RELAY, bad), 0) << bad;
        EXPECT_EQ(m.relays, 4u);
    }
    EXPECT_EQ(vm_module_set_kind(&module, VM_KIND_PURLANE, 4), 0);
    EXPECT_EQ(vm_module_set_kind(&m, VM_KIND_HID_RELAY, 0), 1);
    EXPECT_EQ(m.relays, 8u) << "0: the kind's own count";
}

class HidRelaySeam : public ::testing::Test {
protected:
    void SetUp() override
    {
        vm_reset();
        vm_set_modules(2);
        vm_module_set_kind(vm_device(1), VM_KIND_HID_RELAY, 4);
        vm_module_set_serial(vm_device(1), "HR002");
    }
    void TearDown() override
    {
        for (prl_channel c : channels_)
            prl_dev_close(c);
        EXPECT_EQ(vm_get_record()->bad_channel_uses, 0u);
        EXPECT_EQ(vm_get_record()->open_channels, 0u);
        vm_reset();
    }

    prl_channel Open(const char *path, prl_access access, prl_open_error *why = nullptr)
    {
        prl_channel c = prl_dev_open_reason(path, access, why);
        if (c != nullptr)
            channels_.push_back(c);
        return c;
    }

    std::vector<prl_channel> channels_;
};

// Each board is listed with its kind's hardware IDs and its product string
// (the one the state file sets, if any); other devices have none.
TEST_F(HidRelaySeam, ListedWithHardwareIdAndProductString)
{
    vm_device(0)->others = 1;
    struct Seen {
        std::string ids, product;
    };
    auto walk = [] {
        std::vector<Seen> seen;
        prl_dev_list *list = prl_dev_get_list();
        prl_dev_interface *iface = nullptr;
        for (uint32_t i = 0; prl_dev_enum_interface(list, i, &iface) == PRL_ENUM_FOUND; i++) {
            prl_dev_record *device = prl_dev_enum_device(list, i);
            std::string ids(prl_dev_hardware_id_length(list, device), '\0');
            EXPECT_EQ(prl_dev_read_hardware_id(list, device, ids.data(), static_cast<uint32_t>(ids.size())), 1);
            char product[VM_PRODUCT_MAX + 1] = "";
            const bool has = prl_dev_product_string(list, i, product, sizeof product) != 0;
            seen.push_back({ids.c_str(), has ? product : "(none)"});
        }
        prl_dev_destroy_list(list);
        return seen;
    };
    std::vector<Seen> seen = walk();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].product, "(none)") << "another device";
    EXPECT_EQ(seen[1].ids, "HID\\VID_04D8&PID_003F&REV_0001");
    EXPECT_EQ(seen[2].ids, "HID\\VID_16C0&PID_05DF&REV_0100");
    EXPECT_EQ(seen[2].product, "USBRelay4");

    vm_module_set_product(vm_device(1), "USBRelay9 or a keyboard");
    EXPECT_EQ(walk()[2].product, "USBRelay9 or a keyboard");
    char tiny[5];
    prl_dev_list *list = prl_dev_get_list();
    ASSERT_EQ(prl_dev_product_string(list, 2, tiny, sizeof tiny), 1);
    EXPECT_STREQ(tiny, "USBR") << "cut short to fit";
    EXPECT_EQ(prl_dev_product_string(list, 7, tiny, sizeof tiny), 0) << "no interface 7";
    prl_dev_destroy_list(list);
}

// Feature channels carry the board's reports both ways; the module refuses
// them, the board refuses output reports; a channel of the wrong kind of
// access, or of a board that went away, carries nothing.
TEST_F(HidRelaySeam, FeatureChannels)
{
    prl_channel board = Open("vm:module/2", PRL_ACCESS_FEATURE);
    ASSERT_NE(board, nullptr);
    const Feature on = Command(0xFF, 3);
    ASSERT_EQ(prl_dev_set_feature(board, on.data(), on.size()), PRL_IO_OK);
    EXPECT_EQ(0, std::memcmp(vm_get_record()->last_feature, on.data(), on.size()));
    Feature got{};
    ASSERT_EQ(prl_dev_get_feature(board, got.data(), got.size()), PRL_IO_OK);
    EXPECT_EQ(got, (Feature{0, 'H', 'R', '0', '0', '2', 0, 0, 0x04}));
    EXPECT_EQ(vm_device(0)->relay[2], 0) << "the module beside it untouched";

    prl_channel module = Open("vm:module", PRL_ACCESS_FEATURE);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(prl_dev_set_feature(module, on.data(), on.size()), PRL_IO_FAILED);
    EXPECT_EQ(prl_dev_get_feature(module, got.data(), got.size()), PRL_IO_FAILED);

    prl_channel write = Open("vm:module/2", PRL_ACCESS_WRITE);
    ASSERT_NE(write, nullptr);
    std::array<unsigned char, PRL_REPORT_SIZE> request{0, 0xFF, 1};
    EXPECT_EQ(prl_dev_write(write, request.data()), PRL_IO_FAILED) << "no output reports";
    EXPECT_EQ(prl_dev_set_feature(write, on.data(), on.size()), PRL_IO_FAILED) << "not a feature channel";

    vm_device(1)->plugged = 0;
    EXPECT_EQ(prl_dev_set_feature(board, on.data(), on.size()), PRL_IO_GONE);
    EXPECT_EQ(prl_dev_get_feature(board, got.data(), got.size()), PRL_IO_GONE);
    vm_device(1)->plugged = 1;
    vm_device(1)->generation++;
    EXPECT_EQ(prl_dev_get_feature(board, got.data(), got.size()), PRL_IO_GONE) << "plugged in anew";
}

struct FaultCase {
    vm_fault fault;
    prl_open_error open;
    prl_io_result set = PRL_IO_OK, get = PRL_IO_OK;
    bool switched = false;   // the set-feature switched the relay
    bool honest_get = false; // the get-feature gave the board's true state
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << vm_fault_name(c.fault); }

const FaultCase kFaults[] = {
    {VM_FAULT_NONE, PRL_OPEN_OK, PRL_IO_OK, PRL_IO_OK, true, true},
    {VM_FAULT_SILENT, PRL_OPEN_OK, PRL_IO_TIMEOUT, PRL_IO_TIMEOUT, false, false},
    {VM_FAULT_LATE, PRL_OPEN_OK, PRL_IO_TIMEOUT, PRL_IO_TIMEOUT, true, false},
    {VM_FAULT_GARBAGE, PRL_OPEN_OK, PRL_IO_OK, PRL_IO_OK, true, false},
    {VM_FAULT_FAIL_WRITE, PRL_OPEN_OK, PRL_IO_FAILED, PRL_IO_OK, false, true},
    {VM_FAULT_FAIL_READ, PRL_OPEN_OK, PRL_IO_OK, PRL_IO_FAILED, true, false},
    {VM_FAULT_OTHER_CODE, PRL_OPEN_OK, PRL_IO_OK, PRL_IO_OK, true, true},
    {VM_FAULT_BAD_SIGNATURE, PRL_OPEN_OK, PRL_IO_OK, PRL_IO_OK, true, true},
    {VM_FAULT_FAIL_OPEN_WRITE, PRL_OPEN_FAILED, {}, {}, {}, {}},
    {VM_FAULT_FAIL_OPEN_READ, PRL_OPEN_FAILED, {}, {}, {}, {}},
    {VM_FAULT_DENY, PRL_OPEN_PERMISSION, {}, {}, {}, {}},
    {VM_FAULT_EXCLUSIVE, PRL_OPEN_BUSY, {}, {}, {}, {}},
};

class HidRelayFaults : public HidRelaySeam, public ::testing::WithParamInterface<FaultCase> {};

// Every fault the state file names, on a board switched by feature reports.
TEST_P(HidRelayFaults, AsTheFaultSays)
{
    const FaultCase &c = GetParam();
    vm_device(1)->fault = c.fault;
    prl_open_error why = PRL_OPEN_OK;
    prl_channel board = Open("vm:module/2", PRL_ACCESS_FEATURE, &why);
    EXPECT_EQ(why, c.open);
    if (c.open != PRL_OPEN_OK) {
        EXPECT_EQ(board, nullptr);
        return;
    }
    ASSERT_NE(board, nullptr);
    const Feature on = Command(0xFF, 2);
    EXPECT_EQ(prl_dev_set_feature(board, on.data(), on.size()), c.set);
    EXPECT_EQ(vm_device(1)->relay[1], c.switched ? 1 : 0);
    const Feature honest{0, 'H', 'R', '0', '0', '2', 0, 0, static_cast<unsigned char>(c.switched ? 0x02 : 0)};
    // twice: a fault holds for every transfer, not for the first only
    for (int i = 0; i < 2; i++) {
        Feature got{};
        EXPECT_EQ(prl_dev_get_feature(board, got.data(), got.size()), c.get);
        if (c.get == PRL_IO_OK) {
            EXPECT_EQ(got == honest, c.honest_get);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HidRelay, HidRelayFaults, ::testing::ValuesIn(kFaults));

// The state file keeps a board's kind, relay count, every relay and its
// product string; a machine of modules alone is written without kinds, and
// a file without them reads as modules; what a kind cannot have falls back
// to the kind's own.
TEST(HidRelayFile, ComeBackAsWritten)
{
    vm::Machine machine;
    machine.modules.emplace_back(1);
    const std::string modules_only = vm::Format(machine);
    EXPECT_EQ(modules_only.find("kind="), std::string::npos);
    EXPECT_EQ(modules_only.find("relay3="), std::string::npos);

    for (unsigned relays : {1u, 2u, 4u, 8u}) {
        vm::Module &b = machine.Add();
        ASSERT_TRUE(b.SetKind(VM_KIND_HID_RELAY, relays));
        b.state.relay[relays - 1] = 1;
    }
    vm_module_set_product(&machine.modules[2].state, "Relay board");
    const vm::Machine back = vm::Parse(vm::Format(machine));
    ASSERT_EQ(back.modules.size(), machine.modules.size());
    for (std::size_t i = 0; i < back.modules.size(); i++) {
        SCOPED_TRACE(i);
        const vm_module &want = machine.modules[i].state, &got = back.modules[i].state;
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.relays, want.relays);
        EXPECT_EQ(0, std::memcmp(got.relay, want.relay, sizeof got.relay));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.serial), got.serial_length),
                  std::string(reinterpret_cast<const char *>(want.serial), want.serial_length));
        EXPECT_EQ(Product(got), Product(want));
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(back.modules[4].state.serial), 5), "HR005");
    EXPECT_EQ(back.modules[4].state.relay[7], 1) << "relay8";

    const vm::Machine read = vm::Parse("relay1=1\nrelay3=1\nrelays=8\n"
                                       "[module]\nkind=hid-relay\nrelays=3\nrelay8=1\nrelay2=1\n"
                                       "[module]\nrelay4=1\nrelays=2\nkind=hid-relay\nid=9\n"
                                       "[module]\nkind=nonsense\nproduct=USBRelay2\n");
    ASSERT_EQ(read.modules.size(), 4u);
    const vm_module &old = read.modules[0].state, &eight = read.modules[1].state,
                    &two = read.modules[2].state, &other = read.modules[3].state;
    EXPECT_EQ(old.kind, VM_KIND_PURLANE);
    EXPECT_EQ(old.relays, 2u);
    EXPECT_EQ(old.relay[2], 0) << "a module has two relays";
    EXPECT_EQ(eight.kind, VM_KIND_HID_RELAY);
    EXPECT_EQ(eight.relays, 8u) << "3 relays: the kind's own count";
    EXPECT_EQ(eight.relay[7] + eight.relay[1], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(eight.serial), eight.serial_length), "HR002");
    EXPECT_EQ(two.relays, 2u) << "keys in any order";
    EXPECT_EQ(two.relay[3], 0) << "relay4 of a board with 2";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(two.serial), two.serial_length), "HR009");
    EXPECT_EQ(other.kind, VM_KIND_PURLANE) << "an unknown kind is the default";
    EXPECT_EQ(Product(other), "USBRelay2");
}

// A board out of the box stays the kind it is, with its kind's serial.
TEST(HidRelayFile, ResetKeepsTheKind)
{
    vm::Module m(12);
    ASSERT_TRUE(m.SetKind(VM_KIND_HID_RELAY, 2));
    vm_module_set_product(&m.state, "USBRelay2x");
    vm_module_set_serial(&m.state, "QQQQQ");
    m.state.relay[1] = 1;
    m.Reset();
    EXPECT_EQ(m.state.kind, VM_KIND_HID_RELAY);
    EXPECT_EQ(m.state.relays, 2u);
    EXPECT_EQ(m.state.relay[1], 0);
    EXPECT_EQ(Product(m.state), "USBRelay2x");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.state.serial), m.state.serial_length), "HR012");
    EXPECT_EQ(vm::DefaultSerial(1234, VM_KIND_HID_RELAY), "01234");
    EXPECT_EQ(vm::DefaultSerial(123456, VM_KIND_HID_RELAY), "23456");
}

} // namespace
