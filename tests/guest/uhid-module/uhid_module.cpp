/*
 * purlane-uhid-module - the virtual module presented as a real HID device.
 *
 * Creates, through the kernel's uhid driver, a USB HID device with vendor
 * 04D8 and product 003F: one 64-byte vendor-defined input report and one
 * 64-byte output report, no report IDs. Every output report is answered with
 * the virtual module's own logic (virtual_module.c), so a program on this
 * machine reaches, through hidraw or Wine's HID stack, the same module the
 * in-process tests use.
 *
 * The module's state lives in the virtual module's state file (format in
 * virtual_module.h), re-read every few milliseconds: purlane-vm unplugs it
 * (the device is destroyed), plugs it back (created anew), sets a fault,
 * version or serial number. Relay changes are written back to the file
 * before the reply goes out.
 *
 * Only output reports of 65 bytes whose first byte is 0 are taken: a device
 * without report IDs gets the report-ID byte 0 in front of its 64 bytes, and
 * anything else is a fault of the program that wrote it. Such a report is
 * counted, logged on stderr, and makes the exit status 3.
 *
 *   purlane-uhid-module STATE-FILE
 * Runs until SIGTERM or SIGINT. Exit status: 0, 3 after a bad output report,
 * 1 when /dev/uhid cannot be used.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "virtual_module.h"

/* Vendor-defined usage page, one 64-byte input and one 64-byte output report. */
static const unsigned char Descriptor[] = {
    0x06, 0x00, 0xFF, /* Usage Page (Vendor Defined 0xFF00) */
    0x09, 0x01,       /* Usage (1) */
    0xA1, 0x01,       /* Collection (Application) */
    0x15, 0x00,       /*   Logical Minimum (0) */
    0x26, 0xFF, 0x00, /*   Logical Maximum (255) */
    0x75, 0x08,       /*   Report Size (8) */
    0x95, 0x40,       /*   Report Count (64) */
    0x09, 0x01,       /*   Usage (1) */
    0x81, 0x02,       /*   Input (Data, Variable, Absolute) */
    0x95, 0x40,       /*   Report Count (64) */
    0x09, 0x01,       /*   Usage (1) */
    0x91, 0x02,       /*   Output (Data, Variable, Absolute) */
    0xC0,             /* End Collection */
};

/* How late the "late" fault answers: after the library's 1-second bound. */
#define LATE_MS 1500
#define POLL_MS 10

static volatile sig_atomic_t Stop;
static void OnSignal(int sig) { (void)sig; Stop = 1; }

static long long NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int Send(int fd, const struct uhid_event *ev)
{
    ssize_t n = write(fd, ev, sizeof *ev);
    return n == (ssize_t)sizeof *ev;
}

static int Create(int fd, const vm_module *m)
{
    struct uhid_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = UHID_CREATE2;
    snprintf((char *)ev.u.create2.name, sizeof ev.u.create2.name, "Purlane virtual module");
    snprintf((char *)ev.u.create2.uniq, sizeof ev.u.create2.uniq, "VM%lu",
             (unsigned long)m->generation);
    memcpy(ev.u.create2.rd_data, Descriptor, sizeof Descriptor);
    ev.u.create2.rd_size = sizeof Descriptor;
    ev.u.create2.bus = BUS_USB;
    ev.u.create2.vendor = 0x04D8;
    ev.u.create2.product = 0x003F;
    ev.u.create2.version = 1;
    return Send(fd, &ev);
}

static int Destroy(int fd)
{
    struct uhid_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = UHID_DESTROY;
    return Send(fd, &ev);
}

static void Input(int fd, const unsigned char *reply)
{
    struct uhid_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = UHID_INPUT2;
    ev.u.input2.size = VM_REPORT_SIZE - 1;
    memcpy(ev.u.input2.data, reply + 1, VM_REPORT_SIZE - 1);
    if (!Send(fd, &ev))
        fprintf(stderr, "purlane-uhid-module: input report lost: %s\n", strerror(errno));
}

int main(int argc, char **argv)
{
    const char *state;
    vm_module m;
    int fd, created = 0, bad = 0;
    uint32_t generation = 0;
    unsigned char late[VM_REPORT_SIZE];
    long long late_at = -1;

    if (argc != 2) {
        fprintf(stderr, "usage: purlane-uhid-module STATE-FILE\n");
        return 2;
    }
    state = argv[1];
    fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "purlane-uhid-module: /dev/uhid: %s\n", strerror(errno));
        return 1;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);

    while (!Stop) {
        struct pollfd p = {fd, POLLIN, 0};
        int r;

        /* Follow the state file: plug, unplug, replug. */
        vm_file_load(state, &m);
        if (created && (!m.plugged || m.generation != generation)) {
            Destroy(fd);
            created = 0;
            late_at = -1;
        }
        if (!created && m.plugged) {
            if (!Create(fd, &m)) {
                fprintf(stderr, "purlane-uhid-module: create: %s\n", strerror(errno));
                return 1;
            }
            created = 1;
            generation = m.generation;
        }
        if (late_at >= 0 && NowMs() >= late_at) {
            Input(fd, late);
            late_at = -1;
        }

        r = poll(&p, 1, POLL_MS);
        if (r <= 0 || !(p.revents & POLLIN))
            continue;
        {
            struct uhid_event ev;
            unsigned char reply[VM_REPORT_SIZE];
            ssize_t n = read(fd, &ev, sizeof ev);
            if (n <= 0 || ev.type != UHID_OUTPUT)
                continue;
            if (ev.u.output.size != VM_REPORT_SIZE || ev.u.output.data[0] != 0) {
                fprintf(stderr,
                        "purlane-uhid-module: bad output report: %u bytes, first byte %u\n",
                        (unsigned)ev.u.output.size, (unsigned)ev.u.output.data[0]);
                bad++;
                continue;
            }
            vm_file_load(state, &m);
            if (!vm_module_answer(&m, ev.u.output.data, reply))
                continue; /* silent */
            /* The relays' new state is in the file before the reply is out. */
            vm_file_save(state, &m);
            if (m.fault == VM_FAULT_LATE) {
                memcpy(late, reply, sizeof late);
                late_at = NowMs() + LATE_MS;
            } else {
                Input(fd, reply);
            }
        }
    }
    if (created)
        Destroy(fd);
    close(fd);
    return bad ? 3 : 0;
}
