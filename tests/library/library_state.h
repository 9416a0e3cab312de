// The library's four connection states, and the library and virtual machine
// as they are after loading. Shared by the unit tests, the model test and the
// fuzz targets, which all link the library's objects with the virtual module.
#pragma once

#include "internal.h"
#include "virtual_backend.h"

enum class State { Idle, Ready, Unconfirmed, Incomplete };

inline const char *Name(State s)
{
    switch (s) {
    case State::Idle: return "Idle";
    case State::Ready: return "Ready";
    case State::Unconfirmed: return "Unconfirmed";
    case State::Incomplete: return "Incomplete";
    }
    return "?";
}

// The library as it is after loading, and the virtual machine in memory mode
// with one default module plugged in.
inline void FreshLibrary()
{
    vm_reset();
    purlane::core::ProcessWide().connected = 0;
    purlane::core::ProcessWide().module.Forget();
}
