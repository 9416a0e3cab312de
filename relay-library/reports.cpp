// reports.cpp - the module's commands: the request each one sends, the reply
// it accepts and what it decodes from it. Each runs one exchange on a usable
// module and judges the reply by its contents alone.
#include <cstring>

#include "internal.h"

namespace purlane::core {

Report Request(unsigned char code, unsigned char p2, unsigned char p3)
{
    Report r{};
    r[1] = code;
    r[2] = p2;
    r[3] = p3;
    return r;
}

int Identify(Module &m)
{
    Report reply{};
    const int r = m.Exchange(Request(CMD_IDENTIFY), reply);
    if (r != PRL_OK)
        return r;
    if (reply[1] != CMD_IDENTIFY)
        return PRL_E_UNEXPECTED_REPLY;
    return reply[2] == MODULE_SIGNATURE ? PRL_OK : PRL_E_NOT_IDENTIFIED;
}

int SetRelay(Module &m, unsigned relay, bool on)
{
    if (relay < 1 || relay > 2)
        return PRL_E_INVALID_ARGUMENT;
    Report reply{};
    const int r = m.Exchange(
        Request(CMD_WRITE_RELAY, static_cast<unsigned char>(relay - 1), on ? 1 : 0), reply);
    if (r != PRL_OK)
        return r;
    return reply[1] == CMD_WRITE_RELAY && reply[2] == 1 ? PRL_OK : PRL_E_UNEXPECTED_REPLY;
}

int GetRelay(Module &m, unsigned relay, bool &on)
{
    if (relay < 1 || relay > 2)
        return PRL_E_INVALID_ARGUMENT;
    const auto index = static_cast<unsigned char>(relay - 1);
    Report reply{};
    const int r = m.Exchange(Request(CMD_READ_RELAY, index), reply);
    if (r != PRL_OK)
        return r;
    if (reply[1] != CMD_READ_RELAY || reply[2] != index || reply[3] > 1)
        return PRL_E_UNEXPECTED_REPLY;
    on = reply[3] == 1;
    return PRL_OK;
}

int GetVersion(Module &m, unsigned char &version)
{
    Report reply{};
    const int r = m.Exchange(Request(CMD_GET_VERSION), reply);
    if (r != PRL_OK)
        return r;
    if (reply[1] != CMD_GET_VERSION)
        return PRL_E_UNEXPECTED_REPLY;
    version = reply[2];
    return PRL_OK;
}

int GetSerial(Module &m, unsigned char *serial, std::size_t size, std::size_t &length)
{
    Report reply{};
    const int r = m.Exchange(Request(CMD_GET_SERIAL), reply);
    if (r != PRL_OK)
        return r;
    if (reply[1] != CMD_GET_SERIAL)
        return PRL_E_UNEXPECTED_REPLY;
    // The count byte may say up to 255; the reply carries at most 62 bytes.
    const std::size_t count = reply[2] < SERIAL_IN_REPLY ? reply[2] : std::size_t{SERIAL_IN_REPLY};
    if (count > size)
        return PRL_E_INVALID_ARGUMENT;
    if (count != 0)
        std::memcpy(serial, reply.data() + 3, count);
    length = count;
    return PRL_OK;
}

} // namespace purlane::core
