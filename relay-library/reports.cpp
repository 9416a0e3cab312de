// reports.cpp - the module's commands: each runs one exchange on a usable
// module and judges the reply by its contents alone, with the decoders of
// boards/purlane_module.h.
#include <cstring>

#include "internal.h"

namespace purlane::core {

namespace wire = boards::purlane_module;

int Identify(Module &m)
{
    Report reply{};
    const int r = m.Exchange(Request(CMD_IDENTIFY), reply);
    if (r != PRL_OK)
        return r;
    // A reply that is not an identify reply gives PRL_E_UNEXPECTED_REPLY, which OpenAt reports as
    // PRL_E_NOT_IDENTIFIED; an Exchange error passes through unchanged, so Checked can still turn
    // it into PRL_E_UNPLUGGED.
    if (!wire::IsIdentifyReply(reply))
        return PRL_E_UNEXPECTED_REPLY;
    return wire::Identifies(reply) ? PRL_OK : PRL_E_NOT_IDENTIFIED;
}

int SetRelay(Module &m, unsigned relay, bool on)
{
    // The relay number is checked before any exchange, so a bad number never reaches the module.
    if (!wire::ValidRelay(relay))
        return PRL_E_INVALID_ARGUMENT;
    Report reply{};
    const int r = m.Exchange(wire::WriteRelay(relay, on), reply);
    if (r != PRL_OK)
        return r;
    return wire::Switched(reply) ? PRL_OK : PRL_E_UNEXPECTED_REPLY;
}

int GetRelay(Module &m, unsigned relay, bool &on)
{
    if (!wire::ValidRelay(relay))
        return PRL_E_INVALID_ARGUMENT;
    Report reply{};
    const int r = m.Exchange(wire::ReadRelay(relay), reply);
    if (r != PRL_OK)
        return r;
    return wire::RelayState(reply, relay, on) ? PRL_OK : PRL_E_UNEXPECTED_REPLY;
}

int GetVersion(Module &m, unsigned char &version)
{
    Report reply{};
    const int r = m.Exchange(Request(CMD_GET_VERSION), reply);
    if (r != PRL_OK)
        return r;
    return wire::Version(reply, version) ? PRL_OK : PRL_E_UNEXPECTED_REPLY;
}

int GetSerial(Module &m, unsigned char *serial, std::size_t size, std::size_t &length)
{
    Report reply{};
    const int r = m.Exchange(Request(CMD_GET_SERIAL), reply);
    if (r != PRL_OK)
        return r;
    std::size_t count = 0;
    if (!wire::Serial(reply, count))
        return PRL_E_UNEXPECTED_REPLY;
    // A serial longer than the caller's buffer fails with nothing copied and length left as it
    // was: count 8 with size 6 gives PRL_E_INVALID_ARGUMENT.
    if (count > size)
        return PRL_E_INVALID_ARGUMENT;
    // Skipping the copy for an empty serial lets prl_get_serial pass a null buffer with size 0.
    if (count != 0)
        std::memcpy(serial, wire::SerialBytes(reply), count);
    length = count;
    return PRL_OK;
}

} // namespace purlane::core
