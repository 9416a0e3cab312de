// Shared set-up of the library tests: a fresh virtual machine and a library
// in its load state before every test, and the invariants checked after it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "internal.h"
#include "purlane.h"
#include "virtual_backend.h"

#include "library_state.h"

using Report = std::vector<unsigned char>;

// A 65-byte report with the given leading bytes (byte 0 first), zeros after.
Report MakeReport(std::initializer_list<int> bytes);

// The library's state as its three variables give it.
State CurrentState();

class Library : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const vm_record &record() { return *vm_get_record(); }
    vm_module &module() { return *vm_device(0); }
    // The module stays silent and the given reply is waiting for the next read.
    void ReplyWith(const Report &reply);
    // Bring the library to the given state with the default machine.
    void Reach(State s);
};
