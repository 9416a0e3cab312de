// The whole discovery walk over an arbitrary list of interfaces. The input is
// decoded into up to 12 scripted interfaces (other devices with arbitrary
// hardware-ID properties of 0 to 2100 bytes, and entries of the two virtual
// modules), their flags, and each module's fault and presence. PRL_Connect
// runs over that list; a reference walk written here predicts its result,
// the state it leaves and the device traffic. Then PRL_Disconnect, the same
// PRL_Connect again, and a final PRL_Connect with no device list, which must
// close whatever the earlier calls left open.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

const unsigned kMaxEntries = 12;
const uint32_t kMaxProperty = 2100;
const unsigned kAllFlags = VM_IF_PROPERTY_FAILS | VM_IF_DETAIL_FAILS | VM_IF_DETAIL_TINY |
                           VM_IF_OPEN_FAILS | VM_IF_ENUM_FAILS;

// Beginnings of hardware IDs the fuzzer would take long to find by itself.
const char *const kPrefixes[] = {
    "HID\\VID_04D8&PID_003F", "HID\\VID_04d8&PID_003f&REV_0001", "HID\\VID_04D8&PID_003E",
    "HID\\VID_04D8_PID_003F", "_04D8&_003F", "HID\\VID_04D8&PID_",
};

struct Entry {
    int module = -1; // -1: another HID device
    unsigned flags = 0;
    std::string property;
};


struct Outcome {
    unsigned char result = 0;
    State state = State::Idle;
    bool write = false, read = false; // channels open afterwards
    unsigned propertyReads = 0, detailFetches = 0, opens = 0;
};

bool IsModuleId(const std::string &property)
{
    const std::string first = property.substr(0, property.find('\0'));
    const HardwareIdFields f = ReferenceParse(first);
    if (!f.found)
        return false;
    const std::string vendor = first.substr(f.vendor, 4), product = first.substr(f.product, 4);
    return (vendor == "04D8" || vendor == "04d8") && (product == "003F" || product == "003f");
}

// What the module answers to the identification request, or nothing.
bool IdentifyReply(int module, unsigned char reply[REPORT_SIZE])
{
    vm_module copy = *vm_device(module); // the module's answer leaves it unchanged
    switch (copy.fault) {
    case VM_FAULT_SILENT:
    case VM_FAULT_LATE:
    case VM_FAULT_FAIL_WRITE:
    case VM_FAULT_FAIL_READ:
        return false;
    default:
        break;
    }
    const unsigned char request[REPORT_SIZE] = {0, 0x88};
    return vm_module_answer(&copy, request, reply) != 0;
}

// The reference walk: the present entries in order; the first device whose
// first hardware ID names the module is the only one tried.
Outcome Predict(const std::vector<Entry> &entries, bool noList)
{
    Outcome o;
    if (noList)
        return o;
    for (const Entry &e : entries) {
        if (e.module >= 0 && !vm_device(e.module)->plugged)
            continue; // not listed
        if (e.flags & VM_IF_ENUM_FAILS)
            return o;
        const uint32_t length = e.module >= 0 ? 1 : static_cast<uint32_t>(e.property.size());
        if (length == 0 || length > 2040)
            continue;
        o.propertyReads++;
        if (e.flags & VM_IF_PROPERTY_FAILS)
            return o;
        if (e.module < 0 && !IsModuleId(e.property))
            continue;
        // Found: connected from here on, whatever follows.
        o.state = State::Incomplete;
        if (e.flags & VM_IF_DETAIL_TINY)
            return o;
        o.detailFetches = 1;
        if (e.flags & VM_IF_DETAIL_FAILS)
            return o;
        o.opens = 1;
        if (e.module < 0 || (e.flags & VM_IF_OPEN_FAILS))
            return o;
        const vm_fault fault = vm_device(e.module)->fault;
        o.write = fault != VM_FAULT_FAIL_OPEN_WRITE;
        o.read = fault != VM_FAULT_FAIL_OPEN_READ;
        if (!o.write || !o.read)
            return o;
        unsigned char reply[REPORT_SIZE];
        const bool identified = IdentifyReply(e.module, reply) && reply[1] == 0x88 && reply[2] == 0x53;
        o.result = identified;
        o.state = identified ? State::Ready : State::Unconfirmed;
        return o;
    }
    return o;
}

void Check(const char *where, const Outcome &want, unsigned char result, const vm_record &before)
{
    const vm_record &r = *vm_get_record();
    CheckLibraryInvariants(where);
    FUZZ_CHECK(result == want.result, "%s: result %u, want %u (%s)", where, result, want.result,
               Name(want.state));
    FUZZ_CHECK(result != 1 || (Connected() && WriteHandle() && ReadHandle()),
               "%s: 1 without a usable connection", where);
    FUZZ_CHECK((Connected() != 0) == (want.state != State::Idle), "%s: Connected %u, want %s", where,
               Connected(), Name(want.state));
    FUZZ_CHECK((WriteHandle() != nullptr) == want.write && (ReadHandle() != nullptr) == want.read,
               "%s: channels %d/%d, want %d/%d", where, WriteHandle() != nullptr,
               ReadHandle() != nullptr, want.write, want.read);
    FUZZ_CHECK(r.property_reads - before.property_reads == want.propertyReads,
               "%s: %u property reads, want %u", where, r.property_reads - before.property_reads,
               want.propertyReads);
    FUZZ_CHECK(r.detail_fetches - before.detail_fetches == want.detailFetches,
               "%s: %u detail fetches, want %u", where, r.detail_fetches - before.detail_fetches,
               want.detailFetches);
    FUZZ_CHECK(r.write_opens - before.write_opens == want.opens &&
                   r.read_opens - before.read_opens == want.opens,
               "%s: %u/%u opens, want %u each", where, r.write_opens - before.write_opens,
               r.read_opens - before.read_opens, want.opens);
}

unsigned char Connect(const char *where, const std::vector<Entry> &entries, bool noList)
{
    const Outcome want = Predict(entries, noList);
    const vm_record before = *vm_get_record();
    const unsigned char result = PRL_Connect();
    Check(where, want, result, before);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    FreshLibrary();

    const uint8_t options = in.ConsumeIntegral<uint8_t>();
    const bool noList = (options & 0xE0) == 0xE0;
    for (int m = 0; m < 2; m++) {
        vm_module &module = *vm_device(m);
        module.plugged = (options >> m) & 1 ? 0 : 1;
        module.fault = static_cast<vm_fault>(in.ConsumeIntegralInRange<int>(0, VM_FAULT_COUNT - 1));
    }

    std::vector<Entry> entries(in.ConsumeIntegralInRange<unsigned>(0, kMaxEntries));
    for (Entry &e : entries) {
        const uint8_t kind = in.ConsumeIntegral<uint8_t>();
        e.module = kind % 8 == 6 ? 0 : kind % 8 == 7 ? 1 : -1;
        e.flags = (kind & 0x08) ? in.ConsumeIntegral<uint8_t>() & kAllFlags : 0;
        if (e.module >= 0)
            continue;
        const uint32_t length = in.ConsumeIntegralInRange<uint32_t>(0, kMaxProperty);
        const uint8_t prefix = in.ConsumeIntegral<uint8_t>();
        if (prefix < sizeof kPrefixes / sizeof kPrefixes[0])
            e.property = kPrefixes[prefix];
        e.property += in.ConsumeBytesAsString(length > e.property.size() ? length - e.property.size() : 0);
        e.property.resize(length, static_cast<char>(prefix)); // the rest of the length: one filler byte
    }

    if (noList) {
        vm_script_no_list();
    } else {
        vm_script_begin();
        for (const Entry &e : entries) {
            if (e.module >= 0)
                vm_script_module(e.module, e.flags);
            else
                vm_script_interface(e.property.data(), static_cast<uint32_t>(e.property.size()),
                                    e.flags);
        }
    }

    Connect("first connect", entries, noList);

    // Disconnect closes a usable connection and nothing else.
    const bool usable = Connected() && WriteHandle() && ReadHandle();
    const prl_channel write = WriteHandle(), read = ReadHandle();
    const unsigned char connected = Connected();
    FUZZ_CHECK(PRL_Disconnect() == (usable ? 1 : 0), "disconnect result");
    CheckLibraryInvariants("disconnect");
    if (usable)
        FUZZ_CHECK(!Connected() && !WriteHandle() && !ReadHandle(), "disconnect left something open");
    else
        FUZZ_CHECK(Connected() == connected && WriteHandle() == write && ReadHandle() == read,
                   "a disconnect that failed changed the state");

    // The same list again, after whatever the first attempt left, and then
    // with no list at all.
    Connect("second connect", entries, noList);
    Connect("third connect", entries, noList);
    vm_script_no_list();
    Connect("connect without a list", {}, true);
    FUZZ_CHECK(vm_get_record()->open_channels == 0, "channels left open");
    return 0;
}
