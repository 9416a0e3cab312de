// process_slot.h - static storage for one object of the process.
//
// The six functions keep one connection for the whole process, and its
// objects must not hold a heap block while they are connected (leak checkers
// of their callers would report it at exit). A ProcessSlot is the place for
// one such object: taken, it constructs the object in static storage;
// released, it destroys it and is free again. While it is taken, Take gives
// nullptr and the caller falls back to the heap. Used by one thread at a
// time, as the six functions' connection is.
#pragma once

#include <memory>

namespace purlane::core {

template <class T> class ProcessSlot {
public:
    constexpr ProcessSlot() = default;
    ProcessSlot(const ProcessSlot &) = delete;
    ProcessSlot &operator=(const ProcessSlot &) = delete;

    /* A new object in the slot; nullptr when the slot holds one already. */
    T *Take()
    {
        if (used_)
            return nullptr;
        used_ = true;
        return std::construct_at(Object());
    }

    /* Destroy @p object and free the slot when @p object is the slot's;
     * false (and nothing done) for any other object. */
    bool Release(T *object)
    {
        if (!used_ || object != Object())
            return false;
        std::destroy_at(object);
        used_ = false;
        return true;
    }

private:
    T *Object() { return reinterpret_cast<T *>(storage_); }

    alignas(T) unsigned char storage_[sizeof(T)] = {};
    bool used_ = false;
};

} // namespace purlane::core
