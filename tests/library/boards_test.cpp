// The module API's HID relay boards against the virtual boards: listing
// beside the module, the board's turn, and a result code for every fault a
// feature report can meet.
#include <memory>
#include <string>
#include <utility>

#include "fixture.h"
#include "purlane.hpp"
#include "purlane_modules.h"

namespace {

class Boards : public ::testing::Test {
protected:
    void SetUp() override { FreshLibrary(); }
    void TearDown() override
    {
        EXPECT_EQ(vm_get_record()->bad_channel_uses, 0u);
        EXPECT_EQ(vm_get_record()->open_channels, 0u);
    }
    // Board @p i made a HID relay board with @p relays relays.
    static vm_module &Board(int i, unsigned relays)
    {
        EXPECT_EQ(vm_module_set_kind(vm_device(i), VM_KIND_HID_RELAY, relays), 1);
        return *vm_device(i);
    }
};

struct Closer {
    void operator()(prl_module *m) const { prl_close(m); }
};
using Handle = std::unique_ptr<prl_module, Closer>;

TEST_F(Boards, ListedBesideTheModuleAskingOnlyTheSharedIdsForTheirName)
{
    vm_set_modules(4);
    Board(1, 4);
    vm_module_set_product(&Board(2, 2), "Gadget"); // 16C0:05DF, no relay board
    Board(3, 1);
    std::size_t count = 0;
    prl_board_info boards[4] = {};
    ASSERT_EQ(prl_list_boards(boards, 4, &count), PRL_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(boards[0].kind, PRL_KIND_PURLANE);
    EXPECT_STREQ(boards[1].module.path, vm_device_path(1));
    EXPECT_EQ(boards[1].kind, PRL_KIND_HID_RELAY);
    EXPECT_EQ(boards[1].relays, 4u);
    EXPECT_EQ(boards[1].module.status, PRL_OK);
    EXPECT_EQ(boards[1].module.version, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(boards[1].module.serial),
                          boards[1].module.serial_length),
              "VM-00"); // the board's 5 bytes
    EXPECT_STREQ(boards[2].module.path, vm_device_path(3));
    EXPECT_EQ(boards[2].relays, 1u);
    const vm_record &r = *vm_get_record();
    EXPECT_EQ(r.product_reads, 3u) << "the module's product string is never asked";
    EXPECT_EQ(r.feature_opens, 2u) << "only the listed boards are opened";
    EXPECT_EQ(r.set_features, 0u) << "listing switches nothing";
}

// Every exchange with a board takes the board's turn: while another program
// holds it, nothing reaches the board.
TEST_F(Boards, WaitForTheBoardsTurn)
{
    Board(0, 2);
    prl_module *raw = nullptr;
    ASSERT_EQ(prl_open_first(&raw), PRL_OK);
    Handle m(raw);
    const vm_record before = *vm_get_record();
    ASSERT_EQ(vm_hold_lock(0, 1), 1);
    unsigned mask = 0;
    EXPECT_EQ(prl_set_relay(m.get(), 1, 1), PRL_E_BUSY);
    EXPECT_EQ(prl_set_all(m.get(), 1), PRL_E_BUSY);
    EXPECT_EQ(prl_get_relays(m.get(), &mask), PRL_E_BUSY);
    EXPECT_EQ(vm_get_record()->set_features, before.set_features);
    EXPECT_EQ(vm_get_record()->get_features, before.get_features);
    EXPECT_EQ(vm_device(0)->relay[0], 0);
    ASSERT_EQ(vm_hold_lock(0, 0), 1);
    EXPECT_EQ(prl_set_relay(m.get(), 1, 1), PRL_OK);
    EXPECT_EQ(vm_device(0)->relay[0], 1);
}

struct FaultCase {
    vm_fault fault;
    int set, get; // prl_set_relay's and prl_get_relays' results
    bool switched;
};

class BoardFaults : public Boards, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BoardFaults, Results)
{
    const FaultCase c = GetParam();
    vm_module &board = Board(0, 8);
    prl_module *raw = nullptr;
    ASSERT_EQ(prl_open_first(&raw), PRL_OK);
    Handle m(raw);
    board.fault = c.fault;
    EXPECT_EQ(prl_set_relay(m.get(), 8, 1), c.set);
    EXPECT_EQ(board.relay[7], c.switched ? 1 : 0);
    unsigned mask = 0;
    EXPECT_EQ(prl_get_relays(m.get(), &mask), c.get);
    if (c.get == PRL_OK) {
        EXPECT_EQ(mask, c.switched ? 0x80u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryFault, BoardFaults,
    ::testing::Values(FaultCase{VM_FAULT_NONE, PRL_OK, PRL_OK, true},
                      FaultCase{VM_FAULT_SILENT, PRL_E_TIMEOUT, PRL_E_TIMEOUT, false},
                      FaultCase{VM_FAULT_LATE, PRL_E_TIMEOUT, PRL_E_TIMEOUT, true},
                      FaultCase{VM_FAULT_FAIL_WRITE, PRL_E_IO, PRL_OK, false},
                      FaultCase{VM_FAULT_FAIL_READ, PRL_E_IO, PRL_E_IO, true},
                      FaultCase{VM_FAULT_OTHER_CODE, PRL_OK, PRL_OK, true},
                      FaultCase{VM_FAULT_BAD_SIGNATURE, PRL_OK, PRL_OK, true}));

TEST_F(Boards, OpenRefusalsAndUnplug)
{
    vm_module &board = Board(0, 2);
    prl_module *raw = nullptr;
    for (auto [fault, result] : {std::pair{VM_FAULT_DENY, PRL_E_PERMISSION},
                                 std::pair{VM_FAULT_EXCLUSIVE, PRL_E_BUSY},
                                 std::pair{VM_FAULT_SILENT, PRL_E_TIMEOUT}}) {
        board.fault = fault;
        EXPECT_EQ(prl_open_first(&raw), result) << vm_fault_name(fault);
        EXPECT_EQ(raw, nullptr);
    }
    board.fault = VM_FAULT_NONE;
    ASSERT_EQ(prl_open_first(&raw), PRL_OK);
    Handle m(raw);
    board.plugged = 0;
    unsigned mask = 0;
    EXPECT_EQ(prl_set_relay(m.get(), 1, 1), PRL_E_UNPLUGGED);
    EXPECT_EQ(prl_get_relays(m.get(), &mask), PRL_E_UNPLUGGED);
}

// Opening the only board: decided from the device list, so with none or
// several nothing is opened at all; with one, only that one is opened, and
// its own refusal is the result.
TEST_F(Boards, OpenOnlyDecidesFromTheListBeforeOpening)
{
    struct Case {
        const char *name;
        int modules;    // plugged in (the first ones made relay boards below)
        int boards;     // of them, HID relay boards
        vm_fault fault; // on device 0
        int result;
        unsigned opens; // module and feature-board opens (kAny: not counted)
    };
    constexpr unsigned kAny = ~0u;
    for (const Case c : {Case{"none", 0, 0, VM_FAULT_NONE, PRL_E_NOT_FOUND, 0},
                         Case{"one module", 1, 0, VM_FAULT_NONE, PRL_OK, 2},
                         Case{"one board", 1, 1, VM_FAULT_NONE, PRL_OK, 1},
                         Case{"two modules", 2, 0, VM_FAULT_NONE, PRL_E_AMBIGUOUS, 0},
                         Case{"a board and a module", 2, 1, VM_FAULT_NONE, PRL_E_AMBIGUOUS, 0},
                         Case{"one refused", 1, 0, VM_FAULT_DENY, PRL_E_PERMISSION, kAny},
                         Case{"one silent board", 1, 1, VM_FAULT_SILENT, PRL_E_TIMEOUT, 1}}) {
        FreshLibrary();
        vm_set_modules(c.modules == 0 ? 1 : c.modules);
        vm_device(0)->plugged = c.modules > 0;
        for (int i = 0; i < c.boards; ++i)
            Board(i, 4);
        if (c.modules > 0)
            vm_device(0)->fault = c.fault;
        const vm_record before = *vm_get_record();
        prl_module *raw = reinterpret_cast<prl_module *>(&raw); // must be cleared on failure
        EXPECT_EQ(prl_open_only(&raw), c.result) << c.name;
        Handle m(raw);
        EXPECT_EQ(raw != nullptr, c.result == PRL_OK) << c.name;
        const vm_record &r = *vm_get_record();
        if (c.opens != kAny) {
            EXPECT_EQ(r.write_opens + r.read_opens + r.feature_opens -
                          (before.write_opens + before.read_opens + before.feature_opens),
                      c.opens)
                << c.name;
        }
        if (m) {
            EXPECT_STREQ(prl_module_path(m.get()), vm_device_path(0)) << c.name;
            EXPECT_EQ(prl_module_kind(m.get()), c.boards ? PRL_KIND_HID_RELAY : PRL_KIND_PURLANE);
        }
    }
    EXPECT_EQ(prl_open_only(nullptr), PRL_E_INVALID_ARGUMENT);
}

// The C++ header: kinds and relay counts in the list and on a handle, and
// every relay at once.
TEST_F(Boards, CppListAndHandle)
{
    vm_set_modules(2);
    Board(1, 4);
    std::error_code ec;
    const std::vector<purlane::ModuleInfo> list = purlane::ListModules(ec);
    ASSERT_FALSE(ec);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].kind, PRL_KIND_PURLANE);
    EXPECT_EQ(list[0].relays, 2u);
    EXPECT_EQ(list[1].kind, PRL_KIND_HID_RELAY);
    EXPECT_EQ(list[1].relays, 4u);
    EXPECT_EQ(list[1].version, 0u);

    purlane::Module board = purlane::Module::OpenPath(list[1].path, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(board.Kind(), PRL_KIND_HID_RELAY);
    EXPECT_EQ(board.Relays(), 4u);
    unsigned mask = 0;
    ASSERT_FALSE(board.SetAll(true));
    ASSERT_FALSE(board.GetRelays(mask));
    EXPECT_EQ(mask, 0xFu);
    unsigned version = 0;
    EXPECT_EQ(board.Version(version), purlane::Errc::NotSupported);

    const purlane::Module none;
    EXPECT_EQ(none.Kind(), PRL_KIND_UNKNOWN);
    EXPECT_EQ(none.Relays(), 0u);
}

} // namespace
