// exports.cpp - the six PRL_ functions: a thin layer over one process-wide
// module and a connected flag.
//
// Every command tests the connection and its arguments, runs one exchange
// and judges the reply by its contents alone: a reply that did not come
// leaves the buffer all zero, and code 0 matches no command.
#include <cstring>

#include "internal.h"
#include "purlane.h"

using purlane::core::ProcessWide;
using purlane::core::Report;
using purlane::core::Request;

namespace purlane::core {

namespace {

// Zero at load and never destroyed: a connection still open when the
// library is unloaded or the process ends is left to the system.
union ProcessConnectionStorage {
    ProcessConnection connection;
    constexpr ProcessConnectionStorage() : connection() {}
    ~ProcessConnectionStorage() {}
};
constinit ProcessConnectionStorage g_storage;

} // namespace

ProcessConnection &ProcessWide()
{
    return g_storage.connection;
}

} // namespace purlane::core

namespace {

// The common guard's connection test: connected and both channels open.
bool ConnectionUsable()
{
    return ProcessWide().connected != 0 && ProcessWide().module.Usable();
}

// Run command @p code with parameters @p p2, @p p3; the reply lands in
// @p reply.
Report Exchange(unsigned char code, unsigned char p2 = 0, unsigned char p3 = 0)
{
    Report reply{};
    ExchangeReport(Request(code, p2, p3), reply);
    return reply;
}

} // namespace

void ExchangeReport(const Report &request, Report &reply)
{
    // The result decides nothing here: the reply's contents do.
    (void)ProcessWide().module.Exchange(request, reply);
}

unsigned char IdentifyModule()
{
    if (!ConnectionUsable())
        return 0;
    const Report reply = Exchange(CMD_IDENTIFY);
    return reply[1] == CMD_IDENTIFY && reply[2] == MODULE_SIGNATURE;
}

PRL_API unsigned char PRL_CALL PRL_Connect(void)
{
    ProcessWide().connected = 0;
    ProcessWide().module.Close();
    return ConnectToModule();
}

PRL_API unsigned char PRL_CALL PRL_Disconnect(void)
{
    if (!ConnectionUsable())
        return 0;
    ProcessWide().module.Close();
    ProcessWide().connected = 0;
    return 1;
}

PRL_API unsigned char PRL_CALL PRL_GetSerialNumber(unsigned char *destination)
{
    if (!ConnectionUsable() || destination == nullptr)
        return 0;
    const Report reply = Exchange(CMD_GET_SERIAL);
    if (reply[1] != CMD_GET_SERIAL)
        return 0;
    // The count byte may say up to 255, but the reply carries at most 62
    // bytes: never copy more than the reply holds.
    const unsigned char count =
        reply[2] < SERIAL_IN_REPLY ? reply[2] : static_cast<unsigned char>(SERIAL_IN_REPLY);
    std::memcpy(destination, reply.data() + 3, count);
    return count;
}

PRL_API unsigned char PRL_CALL PRL_GetVersion(void)
{
    if (!ConnectionUsable())
        return 0;
    const Report reply = Exchange(CMD_GET_VERSION);
    return reply[1] == CMD_GET_VERSION ? reply[2] : 0;
}

PRL_API unsigned char PRL_CALL PRL_ReadRele(unsigned char relay)
{
    if (!ConnectionUsable() || relay < 1 || relay > 2)
        return RELAY_ERROR;
    const auto index = static_cast<unsigned char>(relay - 1);
    const Report reply = Exchange(CMD_READ_RELAY, index);
    if (reply[1] != CMD_READ_RELAY || reply[2] != index || reply[3] > 1)
        return RELAY_ERROR;
    return reply[3] == 1 ? RELAY_ON : RELAY_OFF;
}

PRL_API unsigned char PRL_CALL PRL_WriteRele(unsigned char relay, unsigned char state)
{
    if (!ConnectionUsable() || relay < 1 || relay > 2 || state > 1)
        return 0;
    const Report reply = Exchange(CMD_WRITE_RELAY, static_cast<unsigned char>(relay - 1), state);
    return reply[1] == CMD_WRITE_RELAY && reply[2] == 1;
}
