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
namespace wire = purlane::boards::purlane_module;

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

// Run command @p code, which takes no parameters: its reply.
Report Exchange(unsigned char code)
{
    Report reply{};
    ExchangeReport(Request(code), reply);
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
    return wire::Identifies(Exchange(CMD_IDENTIFY));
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
    std::size_t count = 0; // never more than the reply holds
    if (!wire::Serial(reply, count))
        return 0;
    std::memcpy(destination, wire::SerialBytes(reply), count);
    return static_cast<unsigned char>(count);
}

PRL_API unsigned char PRL_CALL PRL_GetVersion(void)
{
    if (!ConnectionUsable())
        return 0;
    unsigned char version = 0;
    return wire::Version(Exchange(CMD_GET_VERSION), version) ? version : 0;
}

PRL_API unsigned char PRL_CALL PRL_ReadRele(unsigned char relay)
{
    if (!ConnectionUsable() || !wire::ValidRelay(relay))
        return RELAY_ERROR;
    Report reply{};
    ExchangeReport(wire::ReadRelay(relay), reply);
    bool on = false;
    if (!wire::RelayState(reply, relay, on))
        return RELAY_ERROR;
    return on ? RELAY_ON : RELAY_OFF;
}

PRL_API unsigned char PRL_CALL PRL_WriteRele(unsigned char relay, unsigned char state)
{
    if (!ConnectionUsable() || !wire::ValidRelay(relay) || state > 1)
        return 0;
    Report reply{};
    ExchangeReport(wire::WriteRelay(relay, state == 1), reply);
    return wire::Switched(reply);
}
