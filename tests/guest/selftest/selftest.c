/*
 * Smoke test for 32-bit Wine in the guest.
 *
 *   selftest.exe hid     print the pointer size and the HID device interfaces
 *                        that SetupAPI lists; exit 0 when the enumeration ends
 *                        with ERROR_NO_MORE_ITEMS
 *   selftest.exe gui     show a message box; exit 0 once it was closed with OK
 *   selftest.exe find    wait until that message box exists (from another
 *                        process); exit 0 when found
 *   selftest.exe close   find the message box and press OK in it
 *                        (WM_COMMAND IDOK); exit 0 when found
 */
#include <windows.h>
#include <setupapi.h>
#include <stdio.h>
#include <string.h>

#define BOX_TITLE "Purlane guest self-test"

/* The HID device interface class, {4D1E55B2-F16F-11CF-88CB-001111000030}. */
static const GUID hid_interface_guid = {
    0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

static int list_hid(void)
{
    HDEVINFO set;
    SP_DEVICE_INTERFACE_DATA iface;
    DWORD index, err;

    printf("hello from a %u-bit Windows program\n", (unsigned)(sizeof(void *) * 8));
    set = SetupDiGetClassDevsA(&hid_interface_guid, NULL, NULL,
                               DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        printf("SetupDiGetClassDevsA failed: %lu\n", GetLastError());
        return 1;
    }
    for (index = 0;; index++) {
        BYTE buffer[512];
        SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail = (SP_DEVICE_INTERFACE_DETAIL_DATA_A *)buffer;

        iface.cbSize = sizeof(iface);
        if (!SetupDiEnumDeviceInterfaces(set, NULL, &hid_interface_guid, index, &iface))
            break;
        detail->cbSize = sizeof(*detail);
        if (SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, sizeof(buffer), NULL, NULL))
            printf("interface %lu: %s\n", index, detail->DevicePath);
        else
            printf("interface %lu: no path (error %lu)\n", index, GetLastError());
    }
    err = GetLastError();
    SetupDiDestroyDeviceInfoList(set);
    printf("HID interfaces: %lu (enumeration ended with error %lu)\n", index, err);
    return err == ERROR_NO_MORE_ITEMS ? 0 : 1;
}

static int show_box(void)
{
    int answer = MessageBoxA(NULL, "32-bit Wine draws on the guest's virtual display.",
                             BOX_TITLE, MB_OKCANCEL | MB_ICONINFORMATION);
    printf("message box closed with %d\n", answer);
    return answer == IDOK ? 0 : 1;
}

/* Waits up to 10 s for the message box of "gui" (another process). */
static HWND find_box(void)
{
    int tries;

    for (tries = 0; tries < 100; tries++) {
        HWND box = FindWindowA("#32770", BOX_TITLE);
        if (box)
            return box;
        Sleep(100);
    }
    printf("no message box found\n");
    return NULL;
}

static int close_box(void)
{
    HWND box = find_box();

    if (!box)
        return 1;
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    printf("pressed OK in the message box\n");
    return 0;
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "hid";

    setvbuf(stdout, NULL, _IONBF, 0);
    if (strcmp(mode, "hid") == 0)
        return list_hid();
    if (strcmp(mode, "gui") == 0)
        return show_box();
    if (strcmp(mode, "find") == 0)
        return find_box() ? 0 : 1;
    if (strcmp(mode, "close") == 0)
        return close_box();
    printf("usage: selftest.exe hid|gui|find|close\n");
    return 2;
}
