// Helpers shared by the fuzz targets: a check that stops the run with a
// message, and a fresh library against a fresh virtual machine.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal.h"
#include "purlane.h"
#include "library_state.h"
#include "virtual_backend.h"

// libFuzzer saves the input that makes a target abort, so a broken rule
// becomes a crash file that reproduces it.
#define FUZZ_CHECK(cond, ...)                                                          \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                         \
            std::fprintf(stderr, "\n");                                                \
            std::abort();                                                              \
        }                                                                              \
    } while (0)


// What must hold after every library call, whatever the machine did: no
// channel closed twice or used after closing, the open channels exactly those
// the state holds, no device list outliving its call, no channel without the
// connected flag.
inline void CheckLibraryInvariants(const char *where)
{
    const vm_record &r = *vm_get_record();
    const unsigned held = (WriteHandle() != nullptr) + (ReadHandle() != nullptr);
    FUZZ_CHECK(r.bad_channel_uses == 0, "%s: %u uses of a channel that is not open", where,
               r.bad_channel_uses);
    FUZZ_CHECK(r.open_channels == held, "%s: %u channels open, the state holds %u", where,
               r.open_channels, held);
    FUZZ_CHECK(r.lists == r.list_releases, "%s: %u lists, %u released", where, r.lists,
               r.list_releases);
    FUZZ_CHECK(Connected() != 0 || held == 0, "%s: a channel is open while not connected", where);
}

// The reading of one hardware ID, by index over the string: the first
// underscore, four characters, an ampersand; the next underscore after the
// first, four characters. Nothing may run past the end of the string.
struct HardwareIdFields {
    bool found = false;
    size_t vendor = 0, product = 0; // offsets of the first character of each field
};

inline HardwareIdFields ReferenceParse(const std::string &s)
{
    HardwareIdFields f;
    const size_t first = s.find('_');
    if (first == std::string::npos || first + 5 >= s.size() || s[first + 5] != '&')
        return f;
    const size_t second = s.find('_', first + 1);
    if (second == std::string::npos || second + 4 >= s.size())
        return f;
    f.found = true;
    f.vendor = first + 1;
    f.product = second + 1;
    return f;
}
