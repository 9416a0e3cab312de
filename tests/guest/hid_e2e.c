/*
 * hid_e2e - the real library against the emulated module, through a real HID
 * stack (hidraw on Linux, Wine's HID class under Wine).
 *
 *   hid_e2e STATE-FILE [--no-replug]
 *   hid_e2e STATE-FILE --timing
 *
 * purlane-uhid-module presents the module and follows STATE-FILE; this
 * program changes the file (version, serial, faults, unplug) and checks what
 * the six functions return, and how long each call takes. --no-replug leaves
 * out the reconnect after a replug (Wine sees no hot-plug without udevd).
 * --timing only connects and times 100 version exchanges, printing the time
 * per exchange (for comparing HID stacks, and the virtual module when the
 * loader is pointed at the virtual library).
 * Prints one line per check; the exit status is the number of failed checks.
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "purlane.h"
#include "virtual_state_file.h"

#ifdef _WIN32
#include <windows.h>
static double NowMs(void) { return (double)GetTickCount(); }
static void SleepMs(unsigned ms) { Sleep(ms); }
#else
#include <time.h>
static double NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}
static void SleepMs(unsigned ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}
#endif

static int Failures;
static const char *State;

static void Check(int ok, const char *what, long got)
{
    printf("%s %s (%ld)\n", ok ? "ok  " : "FAIL", what, got);
    fflush(stdout);
    if (!ok)
        Failures++;
}

static void Expect(long got, long want, const char *what)
{
    Check(got == want, what, got);
}

/* Change the module through its state file; the emulator follows within a
 * few milliseconds. */
static void Module(const char *key, const char *value)
{
    vm_module m;
    vm_file_load(State, &m);
    if (strcmp(key, "plugged") == 0) {
        if (value[0] == '1' && !m.plugged)
            m.generation++;
        m.plugged = value[0] == '1';
    } else if (strcmp(key, "fault") == 0) {
        m.fault = (vm_fault)vm_fault_from_name(value);
    } else if (strcmp(key, "version") == 0) {
        m.version = (unsigned char)atoi(value);
    } else if (strcmp(key, "serial") == 0) {
        vm_module_set_serial(&m, value);
    }
    vm_file_save(State, &m);
    SleepMs(300); /* let the emulator and the HID stack follow */
}

/* The bound on one call's wait, with room for a slow emulated machine. */
#define BOUND_MS 1000.0
#define SLACK_MS 1500.0

int main(int argc, char **argv)
{
    unsigned char serial[PRL_SERIAL_MAX + 1];
    double t;
    long r;
    int replug = !(argc > 2 && strcmp(argv[2], "--no-replug") == 0);

    if (argc < 2) {
        fprintf(stderr, "usage: hid_e2e STATE-FILE [--no-replug]\n");
        return 100;
    }
    State = argv[1];
    if (argc > 2 && strcmp(argv[2], "--timing") == 0) {
        int i, ok = PRL_Connect() == 1;
        t = NowMs();
        for (i = 0; ok && i < 100; i++)
            ok = PRL_GetVersion() != 0;
        t = NowMs() - t;
        PRL_Disconnect();
        if (!ok) {
            printf("timing: the module did not answer\n");
            return 1;
        }
        printf("timing: %.3f ms per exchange\n", t / 100.0);
        return 0;
    }

    Module("version", "7");
    Module("serial", "E2E-SERIAL-42");
    Check(PRL_Connect() == 1, "connect finds, opens and identifies the module", 1);
    Expect(PRL_GetVersion(), 7, "version");
    memset(serial, 0, sizeof serial);
    r = PRL_GetSerialNumber(serial);
    Check(r == 13 && strcmp((char *)serial, "E2E-SERIAL-42") == 0, "serial number", r);
    Check(PRL_WriteRele(1, 1) == 1, "relay 1 on", 1);
    Expect(PRL_ReadRele(1), RELAY_ON, "relay 1 reads on");
    Expect(PRL_ReadRele(2), RELAY_OFF, "relay 2 reads off");
    Check(PRL_WriteRele(2, 1) == 1 && PRL_ReadRele(2) == RELAY_ON, "relay 2 on and back", 1);
    Check(PRL_WriteRele(1, 0) == 1 && PRL_ReadRele(1) == RELAY_OFF, "relay 1 off and back", 1);
    {
        vm_module m;
        vm_file_load(State, &m);
        Check(m.relay[0] == 0 && m.relay[1] == 1, "the module holds the relays as switched",
              m.relay[0] * 10 + m.relay[1]);
    }

    /* A silent module: every call gives up within the bound. */
    Module("fault", "silent");
    t = NowMs();
    r = PRL_GetVersion();
    t = NowMs() - t;
    Check(r == 0, "silent module: version fails", r);
    Check(t >= BOUND_MS * 0.9 && t < BOUND_MS + SLACK_MS, "silent module: the call waits out the bound", (long)t);
    t = NowMs();
    r = PRL_ReadRele(1);
    t = NowMs() - t;
    Check(r == RELAY_ERROR && t < BOUND_MS + SLACK_MS, "silent module: read fails within the bound", (long)t);

    /* A late reply must not pass for the next one. */
    Module("fault", "late");
    Check(PRL_GetVersion() == 0, "late reply: the call times out", 0);
    Module("fault", "none");
    SleepMs(1500); /* the late reply has arrived by now */
    Expect(PRL_ReadRele(2), RELAY_ON, "late reply: the next call gets its own answer");
    Expect(PRL_GetVersion(), 7, "late reply: later calls are in step");

    /* Identification fails: Unconfirmed, commands still reach the module. */
    Module("fault", "bad-signature");
    Check(PRL_Connect() == 0, "bad signature: connect returns 0", 0);
    Module("fault", "none");
    Expect(PRL_GetVersion(), 7, "unconfirmed: commands still exchange");
    Check(PRL_Disconnect() == 1, "unconfirmed: disconnect closes", 1);
    Check(PRL_GetVersion() == 0, "after disconnect: no exchange", 0);

    /* Unplugged in the middle of a session. */
    Check(PRL_Connect() == 1, "reconnect", 1);
    Module("plugged", "0");
    t = NowMs();
    r = PRL_GetVersion() + PRL_ReadRele(1) + PRL_WriteRele(1, 1) + PRL_GetSerialNumber(serial);
    t = NowMs() - t;
    Check(r == 0, "unplugged: every call returns 0", r);
    Check(t < 4 * (BOUND_MS + SLACK_MS), "unplugged: the calls end promptly", (long)t);
    Check(PRL_Disconnect() == 1, "unplugged: disconnect still closes", 1);
    Check(PRL_Connect() == 0, "unplugged: connect finds nothing", 0);
    Module("plugged", "1");
    if (replug) {
        SleepMs(700);
        Check(PRL_Connect() == 1, "replugged: connect succeeds", 1);
        Expect(PRL_GetVersion(), 7, "replugged: version");
        PRL_Disconnect();
    }
    printf("%d failed checks\n", Failures);
    return Failures;
}
