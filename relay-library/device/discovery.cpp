// discovery.cpp - find the boards among the present HID interfaces.
//
// Platform-free: the walk asks the device seam (device.h) the same questions
// on every platform. A module is an interface whose device's first hardware
// ID carries vendor 04D8 and product 003F. PRL_Connect tries only the first
// one; the module list goes on to every other. A HID relay board carries
// 16C0:05DF, an id other devices share, and is told apart by its product
// string (boards/hid_relay.h), asked only of the devices with that id; any
// other 16C0:05DF device is passed over. One pass over the list, each
// interface asked once: listing stays linear in the interfaces present.
#include <cstring>

#include "internal.h"

int ParseHardwareId(const char *id, char vendor[4], char product[4])
{
    const char *first = std::strchr(id, '_');
    if (first == nullptr)
        return 0;
    // Four characters, then an ampersand; a string that ends earlier has a
    // NUL among them and fails the same way.
    for (int i = 1; i <= 4; i++)
        if (first[i] == '\0')
            return 0;
    if (first[5] != '&')
        return 0;
    const char *second = std::strchr(first + 1, '_');
    if (second == nullptr)
        return 0;
    for (int i = 1; i <= 4; i++)
        if (second[i] == '\0')
            return 0;
    std::memcpy(vendor, first + 1, 4);
    std::memcpy(product, second + 1, 4);
    return 1;
}

namespace {

// The four hexadecimal digits of @p field are @p id, in either case.
bool FieldIs(const char field[4], std::uint16_t id)
{
    for (int i = 0; i < 4; i++) {
        const unsigned digit = (id >> (12 - 4 * i)) & 0xFu;
        const char upper = "0123456789ABCDEF"[digit];
        const char lower = "0123456789abcdef"[digit];
        if (field[i] != upper && field[i] != lower)
            return false;
    }
    return true;
}

// The kind of board the device with hardware IDs @p ids and interface
// @p index is, or PRL_KIND_UNKNOWN; the module only when @p every_kind is
// false.
int KindOf(prl_dev_list *list, uint32_t index, const char *ids, bool every_kind, unsigned &relays)
{
    namespace hid_relay = purlane::boards::hid_relay;
    namespace module = purlane::boards::purlane_module;
    char vendor[4], product[4];
    if (!ParseHardwareId(ids, vendor, product))
        return PRL_KIND_UNKNOWN;
    if (FieldIs(vendor, module::kVendor) && FieldIs(product, module::kProduct)) {
        relays = module::kRelays;
        return PRL_KIND_PURLANE;
    }
    if (!every_kind || !FieldIs(vendor, hid_relay::kVendor) || !FieldIs(product, hid_relay::kProduct))
        return PRL_KIND_UNKNOWN;
    // Room for the longest name of a board and more: a longer string comes
    // back cut short, and a cut string never reads as a board's name.
    char name[32] = {};
    if (!prl_dev_product_string(list, index, name, sizeof name))
        return PRL_KIND_UNKNOWN;
    name[sizeof name - 1] = '\0';
    relays = hid_relay::RelaysOf(name);
    return relays != 0 ? PRL_KIND_HID_RELAY : PRL_KIND_UNKNOWN;
}

prl_dev_interface *Walk(prl_dev_list *list, uint32_t *index, bool every_kind, Board *board)
{
    char ids[HARDWARE_ID_BUFFER];

    // The index is bounded by its type: a platform that never says "no more"
    // ends the walk after 2^32 interfaces, not never.
    for (uint32_t i = *index;; i++) {
        prl_dev_interface *iface = nullptr;
        if (prl_dev_enum_interface(list, i, &iface) != PRL_ENUM_FOUND)
            return nullptr;
        prl_dev_record *device = prl_dev_enum_device(list, i);
        const uint32_t length = prl_dev_hardware_id_length(list, device);
        if (length != 0 && length <= HARDWARE_ID_MAX) {
            if (!prl_dev_read_hardware_id(list, device, ids, length))
                return nullptr; // a failed read ends the whole search
            ids[length] = '\0'; // whatever the property held
            unsigned relays = 0;
            const int kind = KindOf(list, i, ids, every_kind, relays);
            if (kind != PRL_KIND_UNKNOWN) {
                if (board != nullptr)
                    *board = Board{kind, relays};
                *index = i;
                return iface;
            }
        }
        if (i == UINT32_MAX)
            return nullptr;
    }
}

} // namespace

prl_dev_interface *FindModuleInterface(prl_dev_list *list, uint32_t *index)
{
    return Walk(list, index, false, nullptr);
}

prl_dev_interface *FindBoardInterface(prl_dev_list *list, uint32_t *index, Board *board)
{
    return Walk(list, index, true, board);
}

purlane::core::MallocBlock FetchDevicePath(prl_dev_list *list, prl_dev_interface *iface,
                                     const char **path)
{
    *path = nullptr;
    const uint32_t size = prl_dev_detail_size(list, iface);
    purlane::core::MallocBlock detail(size != 0 ? std::malloc(size) : nullptr);
    if (detail)
        *path = prl_dev_fetch_detail(list, iface, detail.get(), size);
    return detail;
}

unsigned char ConnectToModule()
{
    purlane::core::DeviceList list(prl_dev_get_list());
    if (!list)
        return 0; // no list: nothing found
    uint32_t index = 0;
    prl_dev_interface *iface = FindModuleInterface(list.get(), &index);
    if (iface == nullptr)
        return 0;

    purlane::core::ProcessConnection &connection = purlane::core::ProcessWide();
    connection.connected = 1; // before the opens: IdentifyModule needs it

    const char *path = nullptr;
    const purlane::core::MallocBlock detail = FetchDevicePath(list.get(), iface, &path);
    if (path == nullptr)
        return 0;
    (void)connection.module.Open(path, true);
    if (!connection.module.Usable())
        return 0;
    return IdentifyModule();
}
