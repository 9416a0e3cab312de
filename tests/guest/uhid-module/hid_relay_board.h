/*
 * hid_relay_board.h - the answers of a relay board switched by feature
 * reports (USB id 16C0:05DF, product string "USBRelay<N>"), for the uhid
 * emulator.
 *
 * The board has one 8-byte feature report and no report IDs, so every
 * report through the kernel carries the report-ID byte 0 first: 9 bytes.
 * Set: 0xFF n switches relay n on, 0xFD n relay n off, 0xFE every relay on,
 * 0xFC every relay off. Get: bytes 0-4 the serial number, byte 7 the relays
 * as a bit mask (bit n-1 = relay n), the rest 0.
 *
 * Only what the board itself does is here: no transport, no file. A request
 * that no library should send (another length, a report ID other than 0, an
 * unknown code, a relay the board does not have) is refused, so that the
 * emulator can count it as the caller's fault.
 */
#ifndef PURLANE_HID_RELAY_BOARD_H
#define PURLANE_HID_RELAY_BOARD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hidrelay {

constexpr std::uint16_t kVendor = 0x16C0;
constexpr std::uint16_t kProduct = 0x05DF;
constexpr std::size_t kDataSize = 8;              /* the feature report's data bytes */
constexpr std::size_t kReportSize = kDataSize + 1; /* with the report-ID byte */
constexpr std::size_t kSerialSize = 5;
constexpr std::uint8_t kOn = 0xFF, kOff = 0xFD, kAllOn = 0xFE, kAllOff = 0xFC;

using Report = std::array<std::uint8_t, kReportSize>;

/* One board's memory: its serial number, relay count and relays. */
struct Board {
    std::array<std::uint8_t, kSerialSize> serial{};
    unsigned relays = 8;   /* 1, 2, 4 or 8 */
    std::uint8_t mask = 0; /* bit n-1 = relay n */

    /* A set-feature report of @p size bytes (report ID first). Changes the
     * relays and returns true, or returns false and changes nothing. */
    bool Set(const std::uint8_t *report, std::size_t size)
    {
        if (size != kReportSize || report[0] != 0)
            return false;
        const std::uint8_t all = static_cast<std::uint8_t>((1u << relays) - 1u);
        switch (report[1]) {
        case kAllOn:
            mask = all;
            return true;
        case kAllOff:
            mask = 0;
            return true;
        case kOn:
        case kOff: {
            const unsigned n = report[2];
            if (n < 1 || n > relays)
                return false;
            const std::uint8_t bit = static_cast<std::uint8_t>(1u << (n - 1));
            mask = report[1] == kOn ? static_cast<std::uint8_t>(mask | bit)
                                    : static_cast<std::uint8_t>(mask & ~bit);
            return true;
        }
        default:
            return false;
        }
    }

    /* The get-feature report, report ID first. */
    Report Get() const
    {
        Report r{};
        for (std::size_t i = 0; i < kSerialSize; i++)
            r[1 + i] = serial[i];
        r[1 + 7] = mask;
        return r;
    }

    /* The product string the board's relay count goes with. */
    std::string Product() const { return "USBRelay" + std::to_string(relays); }
};

} // namespace hidrelay

#endif
