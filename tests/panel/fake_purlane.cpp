/*
 * fake_purlane.cpp - link-time replacement of the Purlane library for the
 * panel tests; see fake_purlane.h.
 *
 * A call with no result queued is a test fault: it is reported and returns 0.
 */
#include "fake_purlane.h"

#include <cstring>

#include <gtest/gtest.h>

#include "purlane.h"

namespace fake {
namespace {

Script g_script;
std::vector<std::string> g_calls;

unsigned char Next(std::deque<unsigned char> &queue, const std::string &call)
{
    g_calls.push_back(call);
    if (queue.empty()) {
        ADD_FAILURE() << "unscripted library call " << call;
        return 0;
    }
    const unsigned char result = queue.front();
    queue.pop_front();
    return result;
}

} // namespace

Script &script()
{
    return g_script;
}

const std::vector<std::string> &calls()
{
    return g_calls;
}

void Reset()
{
    g_script = Script();
    g_calls.clear();
}

} // namespace fake

extern "C" {

PRL_API unsigned char PRL_CALL PRL_Connect(void)
{
    return fake::Next(fake::g_script.connect, "Connect()");
}

PRL_API unsigned char PRL_CALL PRL_Disconnect(void)
{
    return fake::Next(fake::g_script.disconnect, "Disconnect()");
}

PRL_API unsigned char PRL_CALL PRL_GetSerialNumber(unsigned char *destination)
{
    if (destination == nullptr)
        return fake::Next(fake::g_script.serial, "GetSerialNumber(null)");

    /* The panel promises a cleared buffer of PRL_SERIAL_MAX + 1 bytes; every
     * byte of it is read, so a smaller buffer is an overflow under ASan. */
    bool cleared = true;
    for (int i = 0; i <= PRL_SERIAL_MAX; ++i)
        cleared = cleared && destination[i] == 0;
    const unsigned char result = fake::Next(
        fake::g_script.serial,
        cleared ? "GetSerialNumber(cleared)" : "GetSerialNumber(not cleared)");

    const std::string &bytes = fake::g_script.serialBytes;
    EXPECT_LE(bytes.size(), static_cast<size_t>(PRL_SERIAL_MAX));
    std::memcpy(destination, bytes.data(), bytes.size());
    return result;
}

PRL_API unsigned char PRL_CALL PRL_GetVersion(void)
{
    return fake::Next(fake::g_script.version, "GetVersion()");
}

PRL_API unsigned char PRL_CALL PRL_ReadRele(unsigned char relay)
{
    return fake::Next(fake::g_script.read, "ReadRele(" + std::to_string(relay) + ")");
}

PRL_API unsigned char PRL_CALL PRL_WriteRele(unsigned char relay, unsigned char state)
{
    return fake::Next(fake::g_script.write, "WriteRele(" + std::to_string(relay) + "," +
                                                std::to_string(state) + ")");
}

} // extern "C"
