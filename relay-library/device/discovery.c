/*
 * discovery.c - find the module among the present HID interfaces and connect.
 *
 * Platform-free: the walk asks the device seam (device.h) the same questions
 * on every platform. The module is the first interface whose device's first
 * hardware ID carries vendor 04D8 and product 003F; only that one is tried.
 */
#include <stdlib.h>
#include <string.h>

#include "internal.h"

int ParseHardwareId(const char *id, char vendor[4], char product[4])
{
    const char *first = strchr(id, '_');
    const char *second;
    size_t i;

    if (first == NULL)
        return 0;
    /* Four characters, then an ampersand; a string that ends earlier has a
     * NUL among them and fails the same way. */
    for (i = 1; i <= 4; i++)
        if (first[i] == '\0')
            return 0;
    if (first[5] != '&')
        return 0;
    second = strchr(first + 1, '_');
    if (second == NULL)
        return 0;
    for (i = 1; i <= 4; i++)
        if (second[i] == '\0')
            return 0;
    memcpy(vendor, first + 1, 4);
    memcpy(product, second + 1, 4);
    return 1;
}

static int FieldIs(const char field[4], const char *upper, const char *lower)
{
    return memcmp(field, upper, 4) == 0 || memcmp(field, lower, 4) == 0;
}

prl_dev_interface *FindModuleInterface(prl_dev_list *list)
{
    char ids[HARDWARE_ID_BUFFER];
    char vendor[4], product[4];
    uint32_t i;

    /* The index is bounded by its type: a platform that never says "no more"
     * ends the walk after 2^32 interfaces, not never. */
    for (i = 0;; i++) {
        prl_dev_interface *iface = NULL;
        prl_dev_record *device;
        uint32_t length;

        if (prl_dev_enum_interface(list, i, &iface) != PRL_ENUM_FOUND)
            return NULL;
        device = prl_dev_enum_device(list, i);
        length = prl_dev_hardware_id_length(list, device);
        if (length != 0 && length <= HARDWARE_ID_MAX) {
            if (!prl_dev_read_hardware_id(list, device, ids, length))
                return NULL; /* a failed read ends the whole search */
            ids[length] = '\0'; /* whatever the property held */
            if (ParseHardwareId(ids, vendor, product) && FieldIs(vendor, "04D8", "04d8") &&
                FieldIs(product, "003F", "003f"))
                return iface;
        }
        if (i == UINT32_MAX)
            return NULL;
    }
}

/* Called by PRL_Connect with the connection already dropped. */
unsigned char ConnectToModule(void)
{
    prl_dev_list *list;
    prl_dev_interface *iface;
    void *detail;
    const char *path;
    uint32_t size;
    unsigned char result = 0;

    list = prl_dev_get_list();
    if (list == NULL)
        return 0; /* no list: nothing found */
    iface = FindModuleInterface(list);
    if (iface == NULL) {
        prl_dev_destroy_list(list);
        return 0;
    }

    Connected = 1; /* before the opens: IdentifyModule needs it */

    size = prl_dev_detail_size(list, iface);
    detail = size != 0 ? malloc(size) : NULL;
    if (detail != NULL) {
        path = prl_dev_fetch_detail(list, iface, detail, size);
        if (path != NULL) {
            /* Both opens are made before either is judged. */
            WriteHandle = prl_dev_open(path, PRL_ACCESS_WRITE);
            ReadHandle = prl_dev_open(path, PRL_ACCESS_READ);
            if (WriteHandle != NULL && ReadHandle != NULL)
                result = IdentifyModule();
        }
        free(detail);
    }
    prl_dev_destroy_list(list);
    return result;
}
