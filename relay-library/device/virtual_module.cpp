/*
 * virtual_module.cpp - the simulated boards' answers: the module's replies
 * to its requests, a HID relay board's feature reports, and the names the
 * state file gives faults and kinds.
 */
#include "virtual_module.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "boards/hid_relay.h"
#include "boards/purlane_module.h"

namespace {

namespace hid = purlane::boards::hid_relay;
namespace module = purlane::boards::purlane_module;

/* The C header's sizes are the wire's. */
static_assert(VM_REPORT_SIZE == REPORT_SIZE);
// The build fails when a size in the C header stops matching the board definitions.
static_assert(VM_SERIAL_MAX == SERIAL_IN_REPLY);
static_assert(VM_FEATURE_SIZE == hid::kReportSize);
static_assert(VM_HID_RELAY_SERIAL_SIZE == hid::kSerialLength);
static_assert(VM_RELAYS_MAX == hid::kRelaysMax);

/* What the module reads for a relay it has not: no state a relay can have. */
constexpr unsigned char kNoSuchRelay = 0xFF;

// Listed in the vm_fault order: a fault's value is its index here.
constexpr std::array<const char *, VM_FAULT_NAMES> kFaultNames = {
    "none", "silent", "garbage", "other-code", "bad-signature", "late", "fail-write",
    "fail-read", "fail-open-write", "fail-open-read", "deny", "exclusive",
};

// In the vm_kind order: a kind's value is its index.
constexpr std::array<const char *, VM_KIND_COUNT> kKindNames = {"purlane", "hid-relay"};

unsigned char Noise(vm_module &m)
{
    /* xorshift32: repeatable noise for the garbage fault */
    std::uint32_t x = m.noise;
    // The state must be nonzero, as zero would stay zero forever; vm_module_default seeds it. Only
    // the low byte of each new state is returned.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    m.noise = x;
    return static_cast<unsigned char>(x);
}

/* Room for the product string below with any count: prefix, 10 digits, NUL. */
constexpr std::size_t kOwnProductSize = 24;

/* The product string a HID relay board of @p relays relays reports. */
void OwnProduct(unsigned relays, char (&text)[kOwnProductSize])
{
    /* the counts are at most 8: one byte's digits always fit */
    std::snprintf(text, sizeof text, "%s%u", hid::kProductPrefix,
                  static_cast<unsigned>(static_cast<unsigned char>(relays)));
}

bool RelayCountFits(vm_kind kind, unsigned relays)
{
    if (kind == VM_KIND_PURLANE)
        return relays == module::kRelays;
    /* the counts a product string can name */
    char product[kOwnProductSize];
    // A HID count is accepted only if the product string built for it names the same count again
    // when hid::RelaysOf reads it back.
    OwnProduct(relays, product);
    return relays <= hid::kRelaysMax && hid::RelaysOf(product) == relays;
}

/* The relays' bit mask: bit n-1 for relay n. */
unsigned char Mask(const vm_module &m)
{
    // Relays 1 and 3 on give bits 0 and 2, a mask of 5.
    const unsigned count = std::min<unsigned>(m.relays, VM_RELAYS_MAX);
    unsigned mask = 0;
    for (unsigned i = 0; i < count; i++)
        if (m.relay[i] != 0)
            mask |= 1u << i;
    return static_cast<unsigned char>(mask);
}

} // namespace

const char *vm_fault_name(vm_fault fault)
{
    const auto i = static_cast<unsigned>(fault);
    // A value out of range is named "none".
    return i < kFaultNames.size() ? kFaultNames[i] : "none";
}

int vm_fault_from_name(const char *name)
{
    // An exact, case-sensitive match; the returned index is the enum value.
    for (std::size_t i = 0; i < kFaultNames.size(); i++)
        if (std::strcmp(name, kFaultNames[i]) == 0)
            return static_cast<int>(i);
    return -1;
}

const char *vm_kind_name(vm_kind kind)
{
    const auto i = static_cast<unsigned>(kind);
    // An unknown kind is named as the module.
    return i < kKindNames.size() ? kKindNames[i] : kKindNames[0];
}

int vm_kind_from_name(const char *name)
{
    for (std::size_t i = 0; i < kKindNames.size(); i++)
        if (std::strcmp(name, kKindNames[i]) == 0)
            return static_cast<int>(i);
    return -1;
}

void vm_module_set_serial(vm_module *m, const char *text)
{
    // text must not be null; at most VM_SERIAL_MAX bytes are kept and the rest of the buffer is
    // zeroed.
    const std::size_t n = std::min<std::size_t>(std::strlen(text), VM_SERIAL_MAX);
    std::memset(m->serial, 0, sizeof m->serial);
    std::memcpy(m->serial, text, n);
    m->serial_length = static_cast<unsigned char>(n);
    m->serial_count = -1;
}

void vm_module_default(vm_module *m)
{
    *m = vm_module{};
    m->plugged = 1;
    m->version = 1;
    vm_module_set_serial(m, "VM-0001");
    m->fault = VM_FAULT_NONE;
    m->noise = 0x2545F491u;
    m->kind = VM_KIND_PURLANE;
    m->relays = module::kRelays;
}

int vm_module_set_kind(vm_module *m, vm_kind kind, unsigned relays)
{
    // Both the kind and the count are checked before anything is written, so a refused call leaves
    // @p m as it was.
    if (relays == 0)
        relays = kind == VM_KIND_PURLANE ? module::kRelays : hid::kRelaysMax;
    if ((kind != VM_KIND_PURLANE && kind != VM_KIND_HID_RELAY) || !RelayCountFits(kind, relays))
        return 0;
    m->kind = kind;
    m->relays = static_cast<unsigned char>(relays);
    for (unsigned i = relays; i < VM_RELAYS_MAX; i++)
        m->relay[i] = 0;
    return 1;
}

void vm_module_set_product(vm_module *m, const char *text)
{
    std::memset(m->product, 0, sizeof m->product);
    // NULL clears the override, and vm_module_product then gives the kind's own string.
    m->product_set = text != nullptr;
    m->product_length = 0;
    if (text == nullptr)
        return;
    const std::size_t n = std::min<std::size_t>(std::strlen(text), VM_PRODUCT_MAX);
    std::memcpy(m->product, text, n);
    m->product_length = static_cast<unsigned char>(n);
}

int vm_module_product(const vm_module *m, char *buffer, size_t size)
{
    char own[kOwnProductSize] = "";
    const char *text = own;
    std::size_t length = 0;
    if (m->product_set) {
        text = m->product;
        length = std::min<std::size_t>(m->product_length, VM_PRODUCT_MAX);
    } else if (m->kind == VM_KIND_HID_RELAY) {
        OwnProduct(m->relays, own);
        length = std::strlen(own);
    } else {
        if (size > 0)
            buffer[0] = '\0';
        return 0;
    }
    // With size 0 nothing is written but the result still says whether a string exists.
    if (size == 0)
        return 1;
    // Cut to fit: with size 5, "USBRelay8" becomes "USBR" and its NUL.
    length = std::min(length, size - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return 1;
}

int vm_module_answer(vm_module *m, const unsigned char *request, unsigned char *reply)
{
    // Byte 0 is the report ID, so the command code is at byte 1.
    const unsigned char code = request[1];

    // Returns before touching @p reply, which is then left as the caller had it.
    if (m->fault == VM_FAULT_SILENT || m->kind != VM_KIND_PURLANE)
        return 0;
    // Zeroed so that every byte a command does not fill, byte 0 included, is 0.
    std::memset(reply, 0, VM_REPORT_SIZE);
    if (m->fault == VM_FAULT_GARBAGE) {
        for (int i = 1; i < VM_REPORT_SIZE; i++)
            reply[i] = Noise(*m);
        return 1;
    }
    reply[1] = code;
    switch (code) {
    case CMD_GET_SERIAL: /* serial number: count, then the bytes */
        // A count set apart from the serial lets the count byte disagree with the bytes sent.
        reply[2] = static_cast<unsigned char>(m->serial_count >= 0 ? m->serial_count : m->serial_length);
        std::memcpy(reply + 3, m->serial, m->serial_length);
        break;
    case CMD_WRITE_RELAY: /* switch relay: index, state; answers 1 when done */
        // Only a relay index the module has and a state of 0 or 1 switch; otherwise reply[2] stays
        // 0, meaning not done.
        if (request[2] < module::kRelays && request[3] <= 1) {
            m->relay[request[2]] = request[3];
            reply[2] = 1;
        }
        break;
    case CMD_READ_RELAY: /* read relay: echoes the index, then the state */
        reply[2] = request[2];
        reply[3] = request[2] < module::kRelays ? m->relay[request[2]] : kNoSuchRelay;
        break;
    case CMD_IDENTIFY:
        // Off by one from the real signature, so that identification fails.
        reply[2] = m->fault == VM_FAULT_BAD_SIGNATURE ? static_cast<unsigned char>(MODULE_SIGNATURE - 1)
                                                      : MODULE_SIGNATURE;
        break;
    case CMD_GET_VERSION:
        reply[2] = m->version;
        break;
    default: /* unknown command: echoed with no data */
        break;
    }
    // Applied after the data is filled: the echoed code has its lowest bit flipped, so the reply
    // names a different command while carrying the right data.
    if (m->fault == VM_FAULT_OTHER_CODE)
        reply[1] = static_cast<unsigned char>(code ^ 0x01);
    return 1;
}

vm_feature_result vm_feature_set(vm_module *m, const unsigned char *report, size_t length)
{
    // Refusal is checked before the silent fault: a board that stalls a report does so whatever
    // its fault.
    if (m->kind != VM_KIND_HID_RELAY || length < 2 || length > hid::kReportSize || report[0] != hid::kReportId)
        return VM_FEATURE_REFUSED;
    if (m->fault == VM_FAULT_SILENT)
        return VM_FEATURE_SILENT;
    const unsigned char command = report[1];
    // A 2-byte report has no relay byte; relay 0 matches no relay, so only the all-on and all-off
    // commands act.
    const unsigned relay = length > 2 ? report[2] : 0;
    const bool one = relay >= 1 && relay <= m->relays;
    if (command == hid::kRelayOn && one)
        m->relay[relay - 1] = 1;
    else if (command == hid::kRelayOff && one)
        m->relay[relay - 1] = 0;
    else if (command == hid::kAllOn || command == hid::kAllOff)
        std::fill(m->relay, m->relay + m->relays, command == hid::kAllOn ? 1 : 0);
    // Under the late fault the switch has already happened when the transfer is reported as timed
    // out.
    return m->fault == VM_FAULT_LATE ? VM_FEATURE_SILENT : VM_FEATURE_OK;
}

vm_feature_result vm_feature_get(vm_module *m, unsigned char *report, size_t length)
{
    // A get-feature needs room for all VM_FEATURE_SIZE bytes, unlike a set-feature.
    if (m->kind != VM_KIND_HID_RELAY || length < hid::kReportSize || report[0] != hid::kReportId)
        return VM_FEATURE_REFUSED;
    if (m->fault == VM_FAULT_SILENT || m->fault == VM_FAULT_LATE)
        return VM_FEATURE_SILENT;
    // Byte 0, the report ID, is kept; the data bytes start from zero.
    std::memset(report + 1, 0, hid::kReportSize - 1);
    if (m->fault == VM_FAULT_GARBAGE) {
        for (std::size_t i = 1; i < hid::kReportSize; i++)
            report[i] = Noise(*m);
        return VM_FEATURE_OK;
    }
    // A serial shorter than 5 bytes leaves the rest zero, and a longer one is cut.
    std::memcpy(report + hid::kSerialOffset, m->serial,
                std::min<std::size_t>(m->serial_length, hid::kSerialLength));
    report[hid::kStatesOffset] = Mask(*m);
    return VM_FEATURE_OK;
}
