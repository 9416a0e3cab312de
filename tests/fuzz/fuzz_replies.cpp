// Decoding of every command's reply. The input chooses the command, its
// arguments, how the read goes and the reply itself; the target checks the
// result against the acceptance rules, written here independently of the
// library, and that the serial-number destination is written exactly as far
// as the result says.
//
// Input: byte 0 selects the command (bits 0-2, modulo 5), the read (bits 3-4:
// 0 the reply arrives, 1 nothing arrives, 2 the read fails, 3 the write fails
// but the reply arrives) and a null serial destination (bit 5); bytes 1 and 2
// are the relay and state arguments; the rest is the reply, cut at 65 bytes
// and padded with zeros. An input without reply bytes has nothing arrive.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace {

enum Command { kSerial, kWrite, kRead, kIdentify, kVersion };
enum ReadMode { kArrives, kNothing, kReadFails, kWriteFails };

const unsigned char kCodes[] = {0x82, 0x84, 0x85, 0x88, 0x89};

unsigned char Expected(Command command, const unsigned char *reply, unsigned char relay)
{
    switch (command) {
    case kSerial:
        if (reply[1] != 0x82)
            return 0;
        return reply[2] > 62 ? 62 : reply[2];
    case kWrite:
        return reply[1] == 0x84 && reply[2] == 1;
    case kRead:
        if (reply[1] != 0x85 || reply[2] != relay - 1 || reply[3] > 1)
            return RELAY_ERROR;
        return reply[3] == 1 ? RELAY_ON : RELAY_OFF;
    case kIdentify:
        return reply[1] == 0x88 && reply[2] == 0x53;
    case kVersion:
        return reply[1] == 0x89 ? reply[2] : 0;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const unsigned char selector = size > 0 ? data[0] : 0;
    const unsigned char relay = size > 1 ? data[1] : 0;
    const unsigned char state = size > 2 ? data[2] : 0;
    const Command command = static_cast<Command>((selector & 7) % 5);
    ReadMode mode = static_cast<ReadMode>((selector >> 3) & 3);
    const bool nullDestination = (selector & 0x20) != 0;

    unsigned char queued[REPORT_SIZE] = {0};
    const size_t replyBytes = size > 3 ? size - 3 : 0;
    std::memcpy(queued, data + 3, replyBytes < REPORT_SIZE ? replyBytes : REPORT_SIZE);
    if (replyBytes == 0)
        mode = kNothing;

    FreshLibrary();
    FUZZ_CHECK(PRL_Connect() == 1, "the default module must connect");
    const prl_channel write = WriteHandle(), read = ReadHandle();

    // The module itself stays silent: the only report that can arrive is the
    // one queued here, as if it had come before the request.
    vm_module &module = *vm_device(0);
    module.fault = mode == kReadFails ? VM_FAULT_FAIL_READ
                   : mode == kWriteFails ? VM_FAULT_FAIL_WRITE
                                         : VM_FAULT_SILENT;
    if (mode != kNothing)
        vm_queue_input(queued);
    // What the library's read delivers: the queued report, or nothing (the
    // reply buffer stays all zero).
    unsigned char seen[REPORT_SIZE] = {0};
    if (mode == kArrives || mode == kWriteFails)
        std::memcpy(seen, queued, REPORT_SIZE);

    bool valid = true;
    unsigned char p2 = 0, p3 = 0;
    if (command == kWrite) {
        valid = relay >= 1 && relay <= 2 && state <= 1;
        p2 = static_cast<unsigned char>(relay - 1);
        p3 = state;
    } else if (command == kRead) {
        valid = relay >= 1 && relay <= 2;
        p2 = static_cast<unsigned char>(relay - 1);
    } else if (command == kSerial) {
        valid = !nullDestination;
    }

    // The destination has exactly the room the header promises, on the heap,
    // so that AddressSanitizer sees any byte written beyond it.
    std::vector<unsigned char> before(PRL_SERIAL_MAX);
    for (size_t i = 0; i < before.size(); i++)
        before[i] = static_cast<unsigned char>(0xA5 ^ (i * 7));
    unsigned char *destination = new unsigned char[PRL_SERIAL_MAX];
    std::memcpy(destination, before.data(), PRL_SERIAL_MAX);

    const vm_record r0 = *vm_get_record();
    unsigned char result = 0;
    switch (command) {
    case kSerial: result = PRL_GetSerialNumber(nullDestination ? nullptr : destination); break;
    case kWrite: result = PRL_WriteRele(relay, state); break;
    case kRead: result = PRL_ReadRele(relay); break;
    case kIdentify: result = IdentifyModule(); break;
    case kVersion: result = PRL_GetVersion(); break;
    }
    const vm_record &r1 = *vm_get_record();

    if (!valid) {
        FUZZ_CHECK(result == 0, "command %d with invalid arguments returned %u", command, result);
        FUZZ_CHECK(r1.writes == r0.writes && r1.reads == r0.reads && r1.discards == r0.discards,
                   "invalid arguments must not reach the device");
    } else {
        const unsigned char expected = Expected(command, seen, relay);
        FUZZ_CHECK(result == expected, "command 0x%02x mode %d reply %02x %02x %02x: got %u, want %u",
                   kCodes[command], mode, seen[1], seen[2], seen[3], result, expected);
        FUZZ_CHECK(r1.writes == r0.writes + 1 && r1.reads == r0.reads + 1,
                   "one write and one read per command, got %u and %u", r1.writes - r0.writes,
                   r1.reads - r0.reads);
        unsigned char request[REPORT_SIZE] = {0, kCodes[command], p2, p3};
        FUZZ_CHECK(std::memcmp(r1.last_request, request, REPORT_SIZE) == 0,
                   "request of command 0x%02x differs", kCodes[command]);
    }

    if (command == kSerial && !nullDestination) {
        const size_t copied = result;
        for (size_t i = 0; i < PRL_SERIAL_MAX; i++) {
            const unsigned char want = i < copied ? seen[3 + i] : before[i];
            FUZZ_CHECK(destination[i] == want, "serial destination byte %zu is %02x, want %02x",
                       i, destination[i], want);
        }
    }
    delete[] destination;

    FUZZ_CHECK(Connected() == 1 && WriteHandle() == write && ReadHandle() == read,
               "a command changed the connection state");
    CheckLibraryInvariants("command");
    FUZZ_CHECK(PRL_Disconnect() == 1, "disconnect after a command");
    CheckLibraryInvariants("disconnect");
    return 0;
}
