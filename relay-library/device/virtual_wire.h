/*
 * virtual_wire.h - the request codes and report layout the simulated boards
 * answer to (C++ only).
 */
#ifndef PURLANE_VIRTUAL_WIRE_H
#define PURLANE_VIRTUAL_WIRE_H

namespace vm::wire {

/* The module: 65-byte requests, byte 1 the command. */
inline constexpr unsigned char kSerial = 0x82;
inline constexpr unsigned char kSwitch = 0x84;
inline constexpr unsigned char kRead = 0x85;
inline constexpr unsigned char kIdentify = 0x88;
inline constexpr unsigned char kVersion = 0x89;
inline constexpr unsigned char kSignature = 0x53;
inline constexpr unsigned char kNoSuchRelay = 0xFF;
inline constexpr unsigned kModuleRelays = 2;

/* A HID relay board: feature reports of 8 data bytes after report ID 0. */
inline constexpr unsigned char kHidRelayOn = 0xFF;
inline constexpr unsigned char kHidRelayOff = 0xFD;
inline constexpr unsigned char kHidRelayAllOn = 0xFE;
inline constexpr unsigned char kHidRelayAllOff = 0xFC;
inline constexpr unsigned kHidRelaySerialAt = 0; /* data byte of the serial's first */
inline constexpr unsigned kHidRelayMaskAt = 7;   /* data byte of the relays' mask */
inline constexpr char kHidRelayProductPrefix[] = "USBRelay";

} // namespace vm::wire

#endif
