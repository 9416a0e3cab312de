// allocation.h - objects on the C heap, owned by a unique_ptr.
//
// The library is built without exceptions, and C++'s own allocation would
// bring the whole exception machinery of the runtime into the DLL. Objects
// the library hands out as handles are made here instead: calloc, then
// constructed in place; destroyed and freed by their owner. A null owner
// means memory ran out.
#pragma once

#include <cstdlib>
#include <memory>

namespace purlane::core {

template <class T> struct Destroy {
    void operator()(T *p) const
    {
        std::destroy_at(p);
        std::free(p);
    }
};

template <class T> using Unique = std::unique_ptr<T, Destroy<T>>;

template <class T> Unique<T> Allocate()
{
    void *memory = std::calloc(1, sizeof(T));
    return Unique<T>(memory != nullptr ? std::construct_at(static_cast<T *>(memory)) : nullptr);
}

} // namespace purlane::core
