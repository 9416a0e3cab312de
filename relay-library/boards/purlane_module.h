// purlane_module.h - the wire facts of the two-relay module (USB 04D8:003F):
// its ids, its report, its command codes, the request each command sends and
// what its reply must hold. Written once here and used by the library's core,
// the six PRL_ functions and the simulated modules alike.
//
// Every exchange is one output report and one input report of 64 bytes, with
// no report ID (byte 0 of the 65-byte buffer is 0). Byte 1 is the command
// code; a reply repeats it. Parameters follow in bytes 2 and 3.
//
// Header only, so that a simulator or an emulator includes it without
// linking the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Report layout and command codes.
inline constexpr int REPORT_SIZE = 65;
inline constexpr unsigned char CMD_GET_SERIAL = 0x82;
inline constexpr unsigned char CMD_WRITE_RELAY = 0x84;
inline constexpr unsigned char CMD_READ_RELAY = 0x85;
inline constexpr unsigned char CMD_IDENTIFY = 0x88;
inline constexpr unsigned char CMD_GET_VERSION = 0x89;
// Byte 2 of the identification reply.
inline constexpr unsigned char MODULE_SIGNATURE = 0x53;
// Serial-number bytes one reply can carry: bytes 3 to 64.
inline constexpr int SERIAL_IN_REPLY = REPORT_SIZE - 3;

namespace purlane::boards::purlane_module {

inline constexpr std::uint16_t kVendor = 0x04D8;
inline constexpr std::uint16_t kProduct = 0x003F;
inline constexpr unsigned kRelays = 2;

using Report = std::array<unsigned char, REPORT_SIZE>;

// A zeroed request for command @p code with parameters @p p2 and @p p3.
inline Report Request(unsigned char code, unsigned char p2 = 0, unsigned char p3 = 0)
{
    Report r{};
    r[1] = code;
    r[2] = p2;
    r[3] = p3;
    return r;
}

// Requests of the commands that take a relay (1 or 2).
inline Report WriteRelay(unsigned relay, bool on)
{
    return Request(CMD_WRITE_RELAY, static_cast<unsigned char>(relay - 1), on ? 1 : 0);
}
inline Report ReadRelay(unsigned relay)
{
    return Request(CMD_READ_RELAY, static_cast<unsigned char>(relay - 1));
}

inline bool ValidRelay(unsigned relay) { return relay >= 1 && relay <= kRelays; }

// The replies. A reply that did not come is all zero, and code 0 matches no
// command, so each decoder also rejects a missing reply.

// The reply to CMD_IDENTIFY carries the code; true when it also carries the
// module's signature.
inline bool IsIdentifyReply(const Report &r) { return r[1] == CMD_IDENTIFY; }
inline bool Identifies(const Report &r) { return IsIdentifyReply(r) && r[2] == MODULE_SIGNATURE; }

// The module switched the relay.
inline bool Switched(const Report &r) { return r[1] == CMD_WRITE_RELAY && r[2] == 1; }

// The reading of relay @p relay: true with @p on, false when the reply is
// not one (another code, another relay, a state other than 0 or 1).
inline bool RelayState(const Report &r, unsigned relay, bool &on)
{
    if (r[1] != CMD_READ_RELAY || r[2] != relay - 1 || r[3] > 1)
        return false;
    on = r[3] == 1;
    return true;
}

inline bool Version(const Report &r, unsigned char &version)
{
    if (r[1] != CMD_GET_VERSION)
        return false;
    version = r[2];
    return true;
}

// The serial number: its bytes start at @p r.data() + 3; the count byte may
// say up to 255, but the reply carries at most SERIAL_IN_REPLY bytes, so the
// count is cut to that. False when the reply is not a serial number's.
inline bool Serial(const Report &r, std::size_t &count)
{
    if (r[1] != CMD_GET_SERIAL)
        return false;
    count = r[2] < SERIAL_IN_REPLY ? r[2] : std::size_t{SERIAL_IN_REPLY};
    return true;
}
inline const unsigned char *SerialBytes(const Report &r) { return r.data() + 3; }

} // namespace purlane::boards::purlane_module
