// hid_relay.h - the wire facts of the HID relay boards (USB 16C0:05DF):
// how one is told apart, its relay count, its reports, the requests that
// switch it and what its status report holds. Written once here and used by
// the library's core and the simulated boards alike. Header only, so that a
// simulator or an emulator includes it without linking the library.
//
// What the public documentation and write-ups of the open-source tools for
// these boards agree on (checked for this library; no code was taken):
//
//  - The id 16C0:05DF is a shared one (many hobby HID devices carry it); a
//    relay board is told apart by its product string, "USBRelay" followed by
//    its relay count: USBRelay1, USBRelay2, USBRelay4 or USBRelay8. Its USB
//    serial-number string is empty; the board's own 5-character serial
//    number (which its owner can change) lives in its status report.
//  - Everything goes through feature reports (control transfers); the board
//    sends no input reports. It uses no report IDs: report ID 0, then 8 data
//    bytes.
//  - Set feature: data byte 0 a command, byte 1 its relay: 0xFF n switches
//    relay n (from 1) on, 0xFD n off; 0xFE switches every relay on, 0xFC
//    every relay off. The other bytes are 0.
//  - Get feature: data bytes 0 to 4 are the serial number, data byte 7 the
//    relays' states, bit n-1 for relay n (1: on). Bytes 5 and 6 carry
//    nothing the library needs.
//
// The board confirms nothing beyond the control transfer itself: a set
// feature that the host controller delivered is the whole answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace purlane::boards::hid_relay {

inline constexpr std::uint16_t kVendor = 0x16C0;
inline constexpr std::uint16_t kProduct = 0x05DF;

// The product string is this prefix and the relay count, nothing more.
inline constexpr char kProductPrefix[] = "USBRelay";
inline constexpr unsigned kRelaysMax = 8;

// One feature report as the buffer the device seam takes: the report ID
// (0), then the 8 data bytes.
inline constexpr std::size_t kReportSize = 9;
inline constexpr unsigned char kReportId = 0;
using Report = std::array<unsigned char, kReportSize>;

// Commands, in data byte 0 (buffer byte 1).
inline constexpr unsigned char kRelayOn = 0xFF;
inline constexpr unsigned char kRelayOff = 0xFD;
inline constexpr unsigned char kAllOn = 0xFE;
inline constexpr unsigned char kAllOff = 0xFC;

// The status report: the serial number in data bytes 0 to 4, the relay
// states in data byte 7 (buffer offsets, the ID being byte 0).
inline constexpr std::size_t kSerialOffset = 1;
inline constexpr std::size_t kSerialLength = 5;
inline constexpr std::size_t kStatesOffset = 8;

// The relay count a product string names: 1, 2, 4 or 8 for exactly
// "USBRelay1", "USBRelay2", "USBRelay4" and "USBRelay8"; 0 for any other
// string (the device is then no relay board).
inline unsigned RelaysOf(const char *product)
{
    constexpr std::size_t prefix = sizeof kProductPrefix - 1;
    if (product == nullptr || std::strncmp(product, kProductPrefix, prefix) != 0 ||
        product[prefix] == '\0' || product[prefix + 1] != '\0')
        return 0;
    switch (product[prefix]) {
    case '1': return 1;
    case '2': return 2;
    case '4': return 4;
    case '8': return 8;
    }
    return 0;
}

// The set-feature report that switches relay @p relay (1 to 8) on or off.
inline Report SwitchRelay(unsigned relay, bool on)
{
    Report r{};
    r[0] = kReportId;
    r[1] = on ? kRelayOn : kRelayOff;
    r[2] = static_cast<unsigned char>(relay);
    return r;
}

// The set-feature report that switches every relay on or off.
inline Report SwitchAll(bool on)
{
    Report r{};
    r[0] = kReportId;
    r[1] = on ? kAllOn : kAllOff;
    return r;
}

// The buffer a get-feature fills: report ID 0, the rest to be written.
inline Report StatusRequest()
{
    return Report{};
}

// The bits of every relay of a board with @p relays relays: bit n-1 for
// relay n.
inline unsigned AllRelays(unsigned relays)
{
    return relays >= kRelaysMax ? 0xFFu : (1u << relays) - 1u;
}

// The relays' states of a status report, one bit per relay the board has
// (bits above its count are not relays and are dropped).
inline unsigned States(const Report &r, unsigned relays)
{
    return r[kStatesOffset] & AllRelays(relays);
}

// The serial number of a status report: kSerialLength bytes.
inline const unsigned char *Serial(const Report &r)
{
    return r.data() + kSerialOffset;
}

} // namespace purlane::boards::hid_relay
