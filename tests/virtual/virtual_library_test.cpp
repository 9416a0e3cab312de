// The library's module API on the virtual HID relay boards: the simulated
// boards are listed, opened and switched as the library lists, opens and
// switches real ones, and a 16C0:05DF device whose product string names no
// relay board is not one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "purlane_modules.h"
#include "virtual_backend.h"

namespace {

class VirtualBoards : public ::testing::Test {
protected:
    // Module 0 the module; then HID relay boards of 1 and 8 relays, a
    // 16C0:05DF device that is no relay board, and a board of 4 relays.
    void SetUp() override
    {
        vm_reset();
        vm_set_modules(5);
        const unsigned relays[] = {1, 8, 2, 4};
        for (int i = 1; i <= 4; i++) {
            vm_module_set_kind(vm_device(i), VM_KIND_HID_RELAY, relays[i - 1]);
            vm_module_set_serial(vm_device(i), ("HR00" + std::to_string(i + 1)).c_str());
        }
        vm_module_set_product(vm_device(3), "USBRelay2 clone");
    }
    void TearDown() override
    {
        prl_close(board_);
        vm_reset();
    }

    prl_module *Open(const char *serial)
    {
        prl_close(board_);
        board_ = nullptr;
        EXPECT_EQ(prl_open_serial(reinterpret_cast<const unsigned char *>(serial), 5, &board_), PRL_OK)
            << serial;
        return board_;
    }

    prl_module *board_ = nullptr;
};

TEST_F(VirtualBoards, ListedWithKindRelaysAndSerial)
{
    std::vector<prl_board_info> boards(8);
    size_t count = 0;
    ASSERT_EQ(prl_list_boards(boards.data(), boards.size(), &count), PRL_OK);
    ASSERT_EQ(count, 4u) << "the product string USBRelay2 clone names no relay board";
    struct Want {
        int kind;
        unsigned relays;
        std::string serial;
    };
    const Want want[] = {{PRL_KIND_PURLANE, 2, "VM-0001"},
                         {PRL_KIND_HID_RELAY, 1, "HR002"},
                         {PRL_KIND_HID_RELAY, 8, "HR003"},
                         {PRL_KIND_HID_RELAY, 4, "HR005"}};
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(i);
        const prl_board_info &b = boards[i];
        EXPECT_EQ(b.kind, want[i].kind);
        EXPECT_EQ(b.relays, want[i].relays);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.module.serial), b.module.serial_length),
                  want[i].serial);
        EXPECT_EQ(b.module.status, PRL_OK);
    }
    size_t modules = 0;
    ASSERT_EQ(prl_list_modules(nullptr, 0, &modules), PRL_OK);
    EXPECT_EQ(modules, count);
    prl_module *none = nullptr;
    EXPECT_EQ(prl_open_serial(reinterpret_cast<const unsigned char *>("HR004"), 5, &none), PRL_E_NOT_FOUND);
}

// Every relay of the board, one by one and all at once, as the simulated
// board's state has it; a relay beyond the board's count is refused.
TEST_F(VirtualBoards, SwitchedAndReadThroughTheLibrary)
{
    prl_module *m = Open("HR005");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(prl_module_kind(m), PRL_KIND_HID_RELAY);
    EXPECT_EQ(prl_module_relays(m), 4u);
    const vm_module &board = *vm_device(4);
    ASSERT_EQ(prl_set_relay(m, 3, 1), PRL_OK);
    EXPECT_EQ(board.relay[2], 1);
    unsigned mask = 0;
    ASSERT_EQ(prl_get_relays(m, &mask), PRL_OK);
    EXPECT_EQ(mask, 0x04u);
    ASSERT_EQ(prl_set_all(m, 1), PRL_OK);
    ASSERT_EQ(prl_get_relays(m, &mask), PRL_OK);
    EXPECT_EQ(mask, 0x0Fu);
    int on = 0;
    ASSERT_EQ(prl_get_relay(m, 4, &on), PRL_OK);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(prl_set_relay(m, 5, 1), PRL_E_INVALID_ARGUMENT);
    unsigned char version = 0;
    EXPECT_EQ(prl_get_version(m, &version), PRL_E_NOT_SUPPORTED);
    ASSERT_EQ(prl_set_all(m, 0), PRL_OK);
    EXPECT_EQ(board.relay[0] + board.relay[1] + board.relay[2] + board.relay[3], 0);
    EXPECT_EQ(vm_device(2)->relay[0], 0) << "the board beside it untouched";
}

// A board that stops answering times out; one that refuses fails; one whose
// relay does not follow is caught by the read-back.
TEST_F(VirtualBoards, FaultsReachTheCaller)
{
    prl_module *m = Open("HR003");
    ASSERT_NE(m, nullptr);
    struct Case {
        vm_fault fault;
        int result;
    };
    for (const Case &c : {Case{VM_FAULT_SILENT, PRL_E_TIMEOUT}, Case{VM_FAULT_FAIL_WRITE, PRL_E_IO},
                          Case{VM_FAULT_FAIL_READ, PRL_E_IO}, Case{VM_FAULT_NONE, PRL_OK}}) {
        SCOPED_TRACE(vm_fault_name(c.fault));
        vm_device(2)->fault = c.fault;
        EXPECT_EQ(prl_set_relay(m, 8, 1), c.result);
    }
    EXPECT_EQ(vm_device(2)->relay[7], 1);
}

} // namespace
