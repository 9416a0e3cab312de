/*
 * fake_purlane.h - a scripted stand-in for the six PRL_ functions.
 *
 * fake_purlane.cpp defines the library's functions itself, so a test program
 * that links it (and not the library) drives the panel without a module.
 * Each function returns the next result queued for it and records its call,
 * with its arguments, in one list in call order.
 */
#ifndef ODRIN_TESTS_FAKE_PURLANE_H
#define ODRIN_TESTS_FAKE_PURLANE_H

#include <deque>
#include <string>
#include <vector>

namespace fake {

struct Script {
    std::deque<unsigned char> connect;
    std::deque<unsigned char> disconnect;
    std::deque<unsigned char> version;
    std::deque<unsigned char> serial;
    std::deque<unsigned char> read;
    std::deque<unsigned char> write;
    /** Bytes PRL_GetSerialNumber copies into its destination on every call
     *  (none by default), whatever result it returns. */
    std::string serialBytes;
};

/** The script the next calls follow. */
Script &script();

/** The calls made since the last Reset, in order, e.g. "Connect()",
 *  "WriteRele(1,0)", "GetSerialNumber(cleared)". */
const std::vector<std::string> &calls();

/** Forget all calls and queued results. */
void Reset();

} // namespace fake

#endif
