/*
 * hidapi_ids.h - internal helpers of the hidapi backend (backend_hidapi.cpp).
 *
 * hidapi reports each device as numbers and a path; the seam asks for the
 * device's hardware-ID property in the Windows form. These two functions do
 * the translation and are reachable from the backend's tests, which feed them
 * device records of their own making instead of real hardware.
 *
 * Not part of the library's interface.
 */
#ifndef PURLANE_HIDAPI_IDS_H
#define PURLANE_HIDAPI_IDS_H

#include <stddef.h>
#include <stdint.h>

#include "device.h"

#ifdef __cplusplus
extern "C" {
#endif

struct hid_device_info;

/** Bytes that always hold one device's hardware-ID property:
 *  "HID\VID_vvvv&PID_pppp&REV_rrrr" (30 + NUL), "HID\VID_vvvv&PID_pppp"
 *  (21 + NUL) and the closing NUL make 54. */
#define PRL_HIDAPI_HARDWARE_ID_MAX 64

/** Bytes the list keeps of a device's product string, closing NUL included:
 *  longer strings are cut short (a cut string is never a kind's name). */
#define PRL_HIDAPI_PRODUCT_MAX 64

/** Write the hardware-ID property of a device with the given vendor, product
 *  and release numbers into @p out: "HID\VID_vvvv&PID_pppp&REV_rrrr", NUL,
 *  "HID\VID_vvvv&PID_pppp", NUL, and a closing NUL, each number as four
 *  uppercase hexadecimal digits. Returns the bytes written, closing NUL
 *  included; 0 (and @p out untouched) when @p size cannot hold them. */
uint32_t prl_hidapi_format_hardware_id(char *out, size_t size,
                                       unsigned short vendor,
                                       unsigned short product,
                                       unsigned short release);

/** Build the seam's device list from a hidapi enumeration: one interface per
 *  node, in the enumeration's order, each with its product string (for
 *  prl_dev_product_string). Everything the list needs is copied;
 *  @p devs stays the caller's. NULL @p devs gives an empty list. NULL only
 *  when memory runs out. Released with prl_dev_destroy_list. */
prl_dev_list *prl_hidapi_build_list(const struct hid_device_info *devs);

#ifdef __cplusplus
}
#endif

#endif /* PURLANE_HIDAPI_IDS_H */
