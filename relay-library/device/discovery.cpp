// discovery.cpp - find the module among the present HID interfaces.
//
// Platform-free: the walk asks the device seam (device.h) the same questions
// on every platform. A module is an interface whose device's first hardware
// ID carries vendor 04D8 and product 003F. PRL_Connect tries only the first
// one; the module list goes on to every other.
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

bool FieldIs(const char field[4], const char *upper, const char *lower)
{
    return std::memcmp(field, upper, 4) == 0 || std::memcmp(field, lower, 4) == 0;
}

} // namespace

prl_dev_interface *FindModuleInterface(prl_dev_list *list, uint32_t *index)
{
    char ids[HARDWARE_ID_BUFFER];
    char vendor[4], product[4];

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
            if (ParseHardwareId(ids, vendor, product) && FieldIs(vendor, "04D8", "04d8") &&
                FieldIs(product, "003F", "003f")) {
                *index = i;
                return iface;
            }
        }
        if (i == UINT32_MAX)
            return nullptr;
    }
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
