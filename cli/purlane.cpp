/*
 * purlane - switch and read the two-relay USB module from the command line.
 *
 *   purlane [--json] status | on 1|2|all | off 1|2|all | read 1|2 | version | serial
 *
 * Every run connects, does its work and disconnects, so nothing stays open
 * between runs. The tool uses only the six functions of purlane.h; since they
 * report nothing but a result byte, the reasons given in error messages are
 * inferred from what the calls returned (see Connect below).
 *
 * Exit status: 0 done, 1 module not found or a command failed, 2 usage error.
 * With --json, stdout gets exactly one JSON object per run, errors included.
 */
#if defined(__linux__)
#define _DEFAULT_SOURCE /* opendir, access */
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "purlane.h"

#if defined(__linux__)
#include <dirent.h>
#include <errno.h>
#include <unistd.h>
#endif

/* Where `cmake --install` puts the udev rule; the build passes the real path. */
#ifndef PURLANE_UDEV_RULE
#define PURLANE_UDEV_RULE "/usr/lib/udev/rules.d/70-purlane.rules"
#endif

#define EXIT_DONE 0
#define EXIT_FAILED 1
#define EXIT_USAGE 2

static int Json; /* --json given */

/* ---- output --------------------------------------------------------------- */

/* Serial-number bytes as a JSON string body: quote and backslash escaped,
 * control characters, DEL and every byte above 0x7F as \u00XX, so that the
 * output is valid JSON (and UTF-8) whatever bytes the module sent. */
static void PutJsonBytes(const unsigned char *s, size_t n)
{
    size_t i;
    putchar('"');
    for (i = 0; i < n; i++) {
        unsigned char c = s[i];
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c < 0x20 || c >= 0x7F)
            printf("\\u%04x", c);
        else
            putchar(c);
    }
    putchar('"');
}

static void PutJsonString(const char *s)
{
    PutJsonBytes((const unsigned char *)s, strlen(s));
}

/* The same bytes for a terminal: printable ASCII as is, a backslash doubled,
 * anything else as \xHH, so that a strange serial cannot upset the terminal. */
static void PutTextBytes(const unsigned char *s, size_t n)
{
    size_t i;
    for (i = 0; i < n; i++) {
        unsigned char c = s[i];
        if (c == '\\')
            fputs("\\\\", stdout);
        else if (c < 0x20 || c >= 0x7F)
            printf("\\x%02x", c);
        else
            putchar(c);
    }
}

static const char *StateName(unsigned char state)
{
    return state == RELAY_ON ? "on" : state == RELAY_OFF ? "off" : "unknown";
}

/* A failed run: one line on stderr; with --json also the closing fields of
 * the object on stdout. @p kind is a short machine-readable reason. */
static int Fail(int status, const char *kind, const char *message)
{
    fprintf(stderr, "purlane: %s\n", message);
    if (Json) {
        printf("\"ok\":false,\"error\":");
        PutJsonString(kind);
        printf(",\"message\":");
        PutJsonString(message);
        printf("}\n");
    }
    return status;
}

/* ---- Linux: a module the user may not open ----------------------------------- */

#if defined(__linux__)
/* Finds a hidraw node of the module (HID_ID bus 0003, vendor 04D8, product
 * 003F in its uevent) that this user cannot open for reading and writing.
 * @p sysfs is the hidraw class folder (/sys/class/hidraw) and @p dev the
 * folder of the nodes (/dev). Writes the node's path to @p node and returns
 * 1; 0 when there is none. */
static int FindLockedModule(const char *sysfs, const char *dev, char *node, size_t size)
{
    DIR *dir = opendir(sysfs);
    struct dirent *e;
    int found = 0;

    if (dir == NULL)
        return 0;
    while (!found && (e = readdir(dir)) != NULL) {
        char path[512], line[256];
        FILE *f;
        if (strncmp(e->d_name, "hidraw", 6) != 0)
            continue;
        snprintf(path, sizeof path, "%s/%s/device/uevent", sysfs, e->d_name);
        f = fopen(path, "r");
        if (f == NULL)
            continue;
        while (fgets(line, sizeof line, f) != NULL) {
            line[strcspn(line, "\r\n")] = '\0';
            /* the kernel writes the IDs in upper-case hex */
            if (strcmp(line, "HID_ID=0003:000004D8:0000003F") == 0) {
                snprintf(node, size, "%s/%s", dev, e->d_name);
                found = access(node, R_OK | W_OK) != 0 && errno == EACCES;
                break;
            }
        }
        fclose(f);
    }
    closedir(dir);
    return found;
}
#else
static int FindLockedModule(const char *sysfs, const char *dev, char *node, size_t size)
{
    (void)sysfs;
    (void)dev;
    (void)node;
    (void)size;
    return 0;
}
#endif

/* ---- connecting ------------------------------------------------------------- */

/* Connects; on failure says why as well as the result bytes allow and
 * returns the exit status. A failed PRL_Connect can leave the channels open
 * (module found but it did not identify itself): PRL_Disconnect closes them
 * then and returns 1, which also tells that case apart from a module that
 * was not found or could not be opened. */
static int Connect(void)
{
    char node[600], message[768];

    if (PRL_Connect())
        return EXIT_DONE;
    if (PRL_Disconnect())
        return Fail(EXIT_FAILED, "no-answer",
                    "the relay module was found but did not identify itself: "
                    "unplug it, plug it in again and retry");
    if (FindLockedModule("/sys/class/hidraw", "/dev", node, sizeof node)) {
        snprintf(message, sizeof message,
                 "no permission to open the relay module (%s): install the udev rule %s "
                 "and plug the module in again",
                 node, PURLANE_UDEV_RULE);
        return Fail(EXIT_FAILED, "permission", message);
    }
    return Fail(EXIT_FAILED, "not-found",
                "relay module not found: check that it is plugged in and check the USB cable");
}

/* ---- commands --------------------------------------------------------------- */

/* One relay's state, printed as the command's result. */
static void PutRelay(int relay, unsigned char state, int first)
{
    if (Json)
        printf("%s\"relay%d\":\"%s\"", first ? "" : ",", relay, StateName(state));
    else
        printf("relay %d: %s\n", relay, StateName(state));
}

static int Status(void)
{
    unsigned char serial[PRL_SERIAL_MAX + 1] = {0};
    unsigned char version = PRL_GetVersion();
    unsigned char length = PRL_GetSerialNumber(serial);
    unsigned char r1 = PRL_ReadRele(1);
    unsigned char r2 = PRL_ReadRele(2);

    if (Json) {
        printf("\"version\":%u,\"serial\":", version);
        PutJsonBytes(serial, length);
        putchar(',');
    } else {
        printf("version: %u\nserial: ", version);
        PutTextBytes(serial, length);
        putchar('\n');
    }
    PutRelay(1, r1, 1);
    PutRelay(2, r2, 0);
    if (version == 0 || r1 == RELAY_ERROR || r2 == RELAY_ERROR) {
        if (Json)
            putchar(',');
        return Fail(EXIT_FAILED, "command-failed",
                    "the relay module did not answer every question: check the cable and retry");
    }
    if (Json)
        printf(",\"ok\":true}\n");
    return EXIT_DONE;
}

/* Switches the relays in @p mask (bit 0 relay 1, bit 1 relay 2) and reads each
 * back: done only when the module confirmed the switch and the relay now
 * reads as asked. Both relays of "all" are tried even when the first fails. */
static int Switch(unsigned mask, unsigned char on)
{
    unsigned char want = on ? RELAY_ON : RELAY_OFF;
    int relay, first = 1, failed = 0;
    char message[160];

    for (relay = 1; relay <= 2; relay++) {
        unsigned char confirmed, state;
        if (!(mask & (1u << (relay - 1))))
            continue;
        confirmed = PRL_WriteRele((unsigned char)relay, on);
        state = PRL_ReadRele((unsigned char)relay);
        PutRelay(relay, state, first);
        first = 0;
        if (!confirmed || state != want) {
            if (!failed)
                snprintf(message, sizeof message,
                         "relay %d was not switched %s (the module %s): check the cable and retry",
                         relay, on ? "on" : "off",
                         !confirmed ? "did not confirm" : "reads it as not switched");
            failed = 1;
        }
    }
    if (failed) {
        if (Json)
            putchar(',');
        return Fail(EXIT_FAILED, "command-failed", message);
    }
    if (Json)
        printf(",\"ok\":true}\n");
    return EXIT_DONE;
}

static int Read(int relay)
{
    unsigned char state = PRL_ReadRele((unsigned char)relay);
    char message[128];

    if (Json)
        PutRelay(relay, state, 1);
    else if (state != RELAY_ERROR)
        printf("%s\n", StateName(state));
    if (state == RELAY_ERROR) {
        if (Json)
            putchar(',');
        snprintf(message, sizeof message,
                 "reading relay %d failed: the module did not answer; check the cable and retry",
                 relay);
        return Fail(EXIT_FAILED, "command-failed", message);
    }
    if (Json)
        printf(",\"ok\":true}\n");
    return EXIT_DONE;
}

static int Version(void)
{
    unsigned char version = PRL_GetVersion();

    /* 0 is also what a failed exchange returns: the two cannot be told apart */
    if (version == 0)
        return Fail(EXIT_FAILED, "command-failed",
                    "the relay module did not report its version: check the cable and retry");
    if (Json)
        printf("\"version\":%u,\"ok\":true}\n", version);
    else
        printf("%u\n", version);
    return EXIT_DONE;
}

static int Serial(void)
{
    unsigned char serial[PRL_SERIAL_MAX + 1] = {0};
    unsigned char length = PRL_GetSerialNumber(serial);

    /* An empty serial number and a failed read both give 0: only a module
     * that still answers another question has an empty one. */
    if (length == 0 && PRL_ReadRele(1) == RELAY_ERROR)
        return Fail(EXIT_FAILED, "command-failed",
                    "the relay module did not report its serial number: check the cable and retry");
    if (Json) {
        printf("\"serial\":");
        PutJsonBytes(serial, length);
        printf(",\"ok\":true}\n");
    } else {
        PutTextBytes(serial, length);
        putchar('\n');
    }
    return EXIT_DONE;
}

/* ---- command line ----------------------------------------------------------- */

static void Help(void)
{
    printf("usage: purlane [--json] COMMAND\n"
           "Switch and read the two-relay USB module.\n"
           "\n"
           "commands:\n"
           "  status          firmware version, serial number and both relays\n"
           "  on 1|2|all      switch a relay (or both) on, then read it back\n"
           "  off 1|2|all     switch a relay (or both) off, then read it back\n"
           "  read 1|2        state of one relay: on or off\n"
           "  version         firmware version\n"
           "  serial          serial number (bytes outside printable ASCII as \\xHH)\n"
           "\n"
           "options:\n"
           "  --json          print one JSON object, errors included\n"
           "  --help          show this help\n"
           "\n"
           "exit status: 0 done, 1 module not found or a command failed, 2 usage error\n");
}

typedef enum { CMD_STATUS, CMD_ON, CMD_OFF, CMD_READ, CMD_VERSION, CMD_SERIAL } command;

static const struct {
    const char *name;
    command cmd;
    int args; /* operands after the name */
} Commands[] = {
    {"status", CMD_STATUS, 0}, {"on", CMD_ON, 1},           {"off", CMD_OFF, 1},
    {"read", CMD_READ, 1},     {"version", CMD_VERSION, 0}, {"serial", CMD_SERIAL, 0},
};

/* Relay operand: 1 -> 1, 2 -> 2, "all" -> 3 where allowed; 0 otherwise. */
static unsigned RelayMask(const char *arg, int all_allowed)
{
    if (strcmp(arg, "1") == 0)
        return 1;
    if (strcmp(arg, "2") == 0)
        return 2;
    if (all_allowed && strcmp(arg, "all") == 0)
        return 3;
    return 0;
}

static int Usage(const char *what, const char *arg)
{
    char message[200];
    snprintf(message, sizeof message, "%s%s%s%s: run 'purlane --help' for the commands", what,
             arg ? " '" : "", arg ? arg : "", arg ? "'" : "");
    if (Json)
        putchar('{');
    return Fail(EXIT_USAGE, "usage", message);
}

int main(int argc, char **argv)
{
    const char *words[3];
    int nwords = 0, i, status;
    size_t c;
    unsigned mask = 0;
    command cmd = CMD_STATUS;

    for (i = 1; i < argc; i++)
        if (strcmp(argv[i], "--json") == 0)
            Json = 1;
    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--json") == 0)
            continue;
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            Help();
            return EXIT_DONE;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return Usage("unknown option", argv[i]);
        if (nwords == 3)
            return Usage("too many arguments", NULL);
        words[nwords++] = argv[i];
    }
    if (nwords == 0)
        return Usage("no command given", NULL);

    for (c = 0; c < sizeof Commands / sizeof Commands[0]; c++)
        if (strcmp(words[0], Commands[c].name) == 0)
            break;
    if (c == sizeof Commands / sizeof Commands[0])
        return Usage("unknown command", words[0]);
    cmd = Commands[c].cmd;
    if (nwords != 1 + Commands[c].args)
        return Usage(!Commands[c].args    ? "no operand is taken by"
                     : cmd == CMD_READ ? "name the relay (1 or 2) after"
                                       : "name the relay (1, 2 or all) after",
                     words[0]);
    if (Commands[c].args) {
        mask = RelayMask(words[1], cmd != CMD_READ);
        if (mask == 0)
            return Usage(cmd == CMD_READ ? "relay must be 1 or 2, not"
                                         : "relay must be 1, 2 or all, not",
                         words[1]);
    }

    if (Json) {
        printf("{\"command\":");
        PutJsonString(words[0]);
        putchar(',');
    }
    status = Connect();
    if (status != EXIT_DONE)
        return status;
    switch (cmd) {
    case CMD_STATUS: status = Status(); break;
    case CMD_ON: status = Switch(mask, 1); break;
    case CMD_OFF: status = Switch(mask, 0); break;
    case CMD_READ: status = Read((int)mask); break;
    case CMD_VERSION: status = Version(); break;
    case CMD_SERIAL: status = Serial(); break;
    }
    PRL_Disconnect();
    return status;
}
