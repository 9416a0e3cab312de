// Finding the module: reading hardware IDs, walking the interface list, the
// opens and the identification, and the state each way out leaves.
#include <cstring>
#include <random>
#include <string>

#include "fixture.h"

namespace {

// A hardware-ID property: the given strings, each NUL-terminated, then a
// final NUL, as the platform lists them.
std::string Ids(std::initializer_list<std::string> ids)
{
    std::string p;
    for (const std::string &s : ids)
        p += s + '\0';
    return p + '\0';
}

void ScriptIds(const std::string &property, unsigned flags = 0)
{
    vm_script_interface(property.data(), (uint32_t)property.size(), flags);
}

struct IdCase {
    const char *id;
    bool parses;
    const char *vendor, *product;
    bool matches;
};

const IdCase kIds[] = {
    {"HID\\VID_04D8&PID_003F", true, "04D8", "003F", true},
    {"HID\\VID_04D8&PID_003F&REV_0001", true, "04D8", "003F", true},
    {"HID\\VID_04d8&PID_003F", true, "04d8", "003F", true},
    {"HID\\VID_04D8&PID_003f", true, "04D8", "003f", true},
    {"HID\\VID_04d8&PID_003f", true, "04d8", "003f", true},
    {"HID\\VID_04D8&PID_003E", true, "04D8", "003E", false},
    {"HID\\VID_04Da&PID_003F", true, "04Da", "003F", false},
    {"HID\\VID_04D8&PID_003Fxyz", true, "04D8", "003F", true},
    {"HID\\VID_04D8_PID_003F", false, "", "", false},  // no ampersand after the vendor
    {"HID\\VID04D8&PID003F", false, "", "", false},    // no underscore
    {"HID\\VID_04D8&PID003F", false, "", "", false},   // no second underscore
    {"HID\\VID_04D8&PID_003", false, "", "", false},   // cut off in the product
    {"HID\\VID_04D8&PID_", false, "", "", false},
    {"HID\\VID_04D8&", false, "", "", false},
    {"HID\\VID_04D8", false, "", "", false},           // cut off before the ampersand
    {"HID\\VID_04", false, "", "", false},
    {"_", false, "", "", false},
    {"", false, "", "", false},
    {"_04D8&_003F", true, "04D8", "003F", true},
    {"A_04D8&B_003F", true, "04D8", "003F", true},
    {"_04D8&&_003F", true, "04D8", "003F", true},      // second underscore found further on
    {"__04D&_003F", true, "_04D", "04D&", false},     // the second underscore may lie in the vendor
    {"HID\\VID_04D8&PID__003F", true, "04D8", "_003", false},
};

TEST(ParseHardwareId, Table)
{
    for (const IdCase &c : kIds) {
        char vendor[4], product[4];
        SCOPED_TRACE(c.id);
        ASSERT_EQ(ParseHardwareId(c.id, vendor, product), c.parses ? 1 : 0);
        if (c.parses) {
            EXPECT_EQ(std::string(vendor, 4), c.vendor);
            EXPECT_EQ(std::string(product, 4), c.product);
        }
    }
}

// Each first hardware ID in a list where the module comes after it: a match
// stops the walk at that device, anything else is passed over.
TEST_F(Library, FirstHardwareIdDecidesTheMatch)
{
    for (const IdCase &c : kIds) {
        SCOPED_TRACE(c.id);
        vm_reset();
        purlane::core::ProcessWide().connected = 0;
        purlane::core::ProcessWide().module.Forget();
        vm_script_begin();
        // A device that matches is opened; it is not the module, so its open
        // fails, and PRL_Connect stops there with 0.
        ScriptIds(Ids({c.id, "HID_DEVICE"}), VM_IF_OPEN_FAILS);
        vm_script_module(0, 0);
        EXPECT_EQ(PRL_Connect(), c.matches ? 0 : 1);
        EXPECT_EQ(record().write_opens, 1u);
        EXPECT_EQ(record().last_open_module, c.matches ? -1 : 0);
        PRL_Connect(); // close before the next case
    }
}

TEST_F(Library, OnlyTheFirstStringCounts)
{
    vm_script_begin();
    ScriptIds(Ids({"HID\\VID_1234&PID_5678", "HID\\VID_04D8&PID_003F"}));
    EXPECT_EQ(PRL_Connect(), 0);
    EXPECT_EQ(CurrentState(), State::Idle);
    EXPECT_EQ(record().write_opens, 0u);
}

// A property of up to 2040 bytes is read; one byte more and the device is
// passed over without being read.
TEST_F(Library, PropertyLengthLimit)
{
    for (uint32_t length : {2040u, 2041u}) {
        SCOPED_TRACE(length);
        vm_reset();
        std::string property = Ids({"HID\\VID_04D8&PID_003F"});
        property.resize(length, 'x');
        vm_script_begin();
        ScriptIds(property, VM_IF_OPEN_FAILS);
        vm_script_module(0, 0);
        EXPECT_EQ(PRL_Connect(), length == 2040 ? 0 : 1);
        EXPECT_EQ(record().property_reads, 1u) << "the long property is never read";
        EXPECT_EQ(record().last_open_module, length == 2040 ? -1 : 0);
        PRL_Connect();
    }
}

// Every length from 0 to 2048, arbitrary bytes, no terminator anywhere:
// reading stays inside the buffer (AddressSanitizer watches) and the walk
// goes on to the module.
TEST_F(Library, ArbitraryPropertiesOfEveryLength)
{
    std::mt19937 random(20261211);
    for (uint32_t length = 0; length <= 2048; length++) {
        vm_reset();
        purlane::core::ProcessWide().connected = 0;
        purlane::core::ProcessWide().module.Forget();
        std::string property(length, '\0');
        for (char &ch : property)
            ch = (char)(1 + random() % 255);
        vm_script_begin();
        ScriptIds(property);
        vm_script_module(0, 0);
        ASSERT_EQ(PRL_Connect(), 1) << length;
        ASSERT_EQ(PRL_Disconnect(), 1);
    }
}

TEST_F(Library, FailedPropertyReadEndsTheWholeSearch)
{
    vm_script_begin();
    ScriptIds(Ids({"HID\\VID_1234&PID_0001"}), VM_IF_PROPERTY_FAILS);
    vm_script_module(0, 0);
    EXPECT_EQ(PRL_Connect(), 0);
    EXPECT_EQ(CurrentState(), State::Idle);
    EXPECT_EQ(record().property_reads, 1u) << "the module behind it is never examined";
}

TEST_F(Library, DeviceWithoutPropertyIsPassedOver)
{
    vm_script_begin();
    ScriptIds("", 0);
    vm_script_module(0, 0);
    EXPECT_EQ(PRL_Connect(), 1);
}

TEST_F(Library, NoListMeansNotFound)
{
    Reach(State::Ready);
    vm_script_no_list();
    EXPECT_EQ(PRL_Connect(), 0);
    EXPECT_EQ(CurrentState(), State::Idle);
}

TEST_F(Library, EnumerationFailureEndsTheSearch)
{
    vm_script_begin();
    ScriptIds(Ids({"HID\\VID_1234&PID_0001"}), VM_IF_ENUM_FAILS);
    vm_script_module(0, 0);
    EXPECT_EQ(PRL_Connect(), 0);
    EXPECT_EQ(CurrentState(), State::Idle);
    EXPECT_EQ(record().enum_calls, 1u);
}

TEST_F(Library, EmptyListAndUnpluggedModule)
{
    module().plugged = 0;
    EXPECT_EQ(PRL_Connect(), 0);
    EXPECT_EQ(record().enum_calls, 1u) << "ends at the first enumeration request";
    EXPECT_EQ(CurrentState(), State::Idle);
}

TEST_F(Library, ModuleAfterManyOtherInterfaces)
{
    module().others = 1000;
    EXPECT_EQ(PRL_Connect(), 1);
    EXPECT_EQ(record().enum_calls, 1001u);
}

// Only the first matching device is tried, whatever it answers.
TEST_F(Library, TwoModulesOnlyTheFirstIsTried)
{
    vm_script_begin();
    vm_script_module(1, 0);
    vm_script_module(0, 0);
    vm_device(1)->fault = VM_FAULT_BAD_SIGNATURE;
    EXPECT_EQ(PRL_Connect(), 0);
    EXPECT_EQ(record().last_open_module, 1);
    EXPECT_EQ(record().write_opens, 1u);
    EXPECT_EQ(PRL_Disconnect(), 1) << "Unconfirmed";

    vm_device(1)->fault = VM_FAULT_NONE;
    vm_device(1)->version = 2;
    EXPECT_EQ(PRL_Connect(), 1);
    EXPECT_EQ(PRL_GetVersion(), 2);
}

// Every way out of PRL_Connect after the module was found, and the state it
// leaves.
struct WayOut {
    const char *what;
    vm_fault fault;
    unsigned flags;
    unsigned char result;
    bool write, read;       // which channels are open afterwards
    unsigned exchanges;     // identification exchanges made
    unsigned char disconnect;
};

void PrintTo(const WayOut &w, std::ostream *os) { *os << w.what; }

class WaysOut : public Library, public ::testing::WithParamInterface<WayOut> {};

TEST_P(WaysOut, State)
{
    const WayOut w = GetParam();
    vm_script_begin();
    vm_script_module(0, w.flags);
    module().fault = w.fault;
    EXPECT_EQ(PRL_Connect(), w.result);
    EXPECT_EQ(Connected(), 1);
    EXPECT_EQ(WriteHandle() != nullptr, w.write);
    EXPECT_EQ(ReadHandle() != nullptr, w.read);
    EXPECT_EQ(record().writes, w.exchanges);
    EXPECT_EQ(record().write_opens, w.flags & (VM_IF_DETAIL_FAILS | VM_IF_DETAIL_TINY) ? 0u : 1u);
    EXPECT_EQ(record().read_opens, record().write_opens) << "both opens are made before either is judged";
    module().fault = VM_FAULT_NONE;
    EXPECT_EQ(PRL_GetVersion(), w.write && w.read ? 1 : 0);
    EXPECT_EQ(PRL_Disconnect(), w.disconnect);
    // The next connect closes whatever is left and succeeds.
    EXPECT_EQ(PRL_Connect(), w.flags ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    AfterAMatch, WaysOut,
    ::testing::Values(
        WayOut{"Identified", VM_FAULT_NONE, 0, 1, true, true, 1, 1},
        WayOut{"WrongSignature", VM_FAULT_BAD_SIGNATURE, 0, 0, true, true, 1, 1},
        WayOut{"SilentOnIdentify", VM_FAULT_SILENT, 0, 0, true, true, 1, 1},
        WayOut{"OtherCodeOnIdentify", VM_FAULT_OTHER_CODE, 0, 0, true, true, 1, 1},
        WayOut{"WriteOpenFails", VM_FAULT_FAIL_OPEN_WRITE, 0, 0, false, true, 0, 0},
        WayOut{"ReadOpenFails", VM_FAULT_FAIL_OPEN_READ, 0, 0, true, false, 0, 0},
        WayOut{"BothOpensFail", VM_FAULT_NONE, VM_IF_OPEN_FAILS, 0, false, false, 0, 0},
        WayOut{"DetailFails", VM_FAULT_NONE, VM_IF_DETAIL_FAILS, 0, false, false, 0, 0},
        WayOut{"DetailTooSmall", VM_FAULT_NONE, VM_IF_DETAIL_TINY, 0, false, false, 0, 0}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
