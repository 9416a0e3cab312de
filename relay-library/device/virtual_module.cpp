/*
 * virtual_module.c - the simulated module's answers and its state file.
 */
#include "virtual_module.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#endif

static const char *const FaultNames[VM_FAULT_COUNT] = {
    "none", "silent", "garbage", "other-code", "bad-signature",
    "late", "fail-write", "fail-read", "fail-open-write", "fail-open-read",
};

const char *vm_fault_name(vm_fault fault)
{
    return (unsigned)fault < VM_FAULT_COUNT ? FaultNames[fault] : "none";
}

int vm_fault_from_name(const char *name)
{
    int i;
    for (i = 0; i < VM_FAULT_COUNT; i++)
        if (strcmp(name, FaultNames[i]) == 0)
            return i;
    return -1;
}

void vm_module_set_serial(vm_module *m, const char *text)
{
    size_t n = strlen(text);
    if (n > VM_SERIAL_MAX)
        n = VM_SERIAL_MAX;
    memset(m->serial, 0, sizeof m->serial);
    memcpy(m->serial, text, n);
    m->serial_length = (unsigned char)n;
    m->serial_count = -1;
}

void vm_module_default(vm_module *m)
{
    memset(m, 0, sizeof *m);
    m->plugged = 1;
    m->version = 1;
    vm_module_set_serial(m, "VM-0001");
    m->fault = VM_FAULT_NONE;
    m->noise = 0x2545F491u;
}

static unsigned char Noise(vm_module *m)
{
    /* xorshift32: repeatable noise for the garbage fault */
    uint32_t x = m->noise;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    m->noise = x;
    return (unsigned char)x;
}

int vm_module_answer(vm_module *m, const unsigned char *request, unsigned char *reply)
{
    unsigned char code = request[1];
    int i;

    if (m->fault == VM_FAULT_SILENT)
        return 0;
    memset(reply, 0, VM_REPORT_SIZE);
    if (m->fault == VM_FAULT_GARBAGE) {
        for (i = 1; i < VM_REPORT_SIZE; i++)
            reply[i] = Noise(m);
        return 1;
    }
    reply[1] = code;
    switch (code) {
    case 0x82: /* serial number: count, then the bytes */
        reply[2] = (unsigned char)(m->serial_count >= 0 ? m->serial_count : m->serial_length);
        memcpy(reply + 3, m->serial, m->serial_length);
        break;
    case 0x84: /* switch relay: index, state; answers 1 when done */
        if (request[2] <= 1 && request[3] <= 1) {
            m->relay[request[2]] = request[3];
            reply[2] = 1;
        }
        break;
    case 0x85: /* read relay: echoes the index, then the state */
        reply[2] = request[2];
        reply[3] = request[2] <= 1 ? m->relay[request[2]] : 0xFF;
        break;
    case 0x88: /* identify */
        reply[2] = m->fault == VM_FAULT_BAD_SIGNATURE ? 0x52 : 0x53;
        break;
    case 0x89: /* version */
        reply[2] = m->version;
        break;
    default: /* unknown command: echoed with no data */
        break;
    }
    if (m->fault == VM_FAULT_OTHER_CODE)
        reply[1] = (unsigned char)(code ^ 0x01);
    return 1;
}

/* ---- the state file ---------------------------------------------------- */

const char *vm_file_path(void)
{
    static char path[1024];
    const char *env = getenv("PURLANE_VIRTUAL_MODULE");
    const char *dir;
    const char *sep = "/";

    if (env != NULL && env[0] != '\0')
        return env;
#ifdef _WIN32
    dir = getenv("TEMP");
    sep = "\\";
#else
    dir = getenv("TMPDIR");
#endif
    if (dir == NULL || dir[0] == '\0') {
        dir = "/tmp";
        sep = "/";
    }
    snprintf(path, sizeof path, "%s%spurlane-virtual-module.txt", dir, sep);
    return path;
}

static int ParseUnsigned(const char *text, unsigned long max, unsigned long *out)
{
    char *end;
    unsigned long v;
    if (text[0] < '0' || text[0] > '9')
        return 0;
    v = strtoul(text, &end, 10);
    if (*end != '\0' || v > max)
        return 0;
    *out = v;
    return 1;
}

static void ApplyLine(vm_module *m, const char *key, const char *value)
{
    unsigned long v;
    int fault;
    if (strcmp(key, "serial") == 0) {
        int count = m->serial_count;
        vm_module_set_serial(m, value);
        m->serial_count = count;
    } else if (strcmp(key, "fault") == 0) {
        fault = vm_fault_from_name(value);
        if (fault >= 0)
            m->fault = (vm_fault)fault;
    } else if (strcmp(key, "serial-count") == 0) {
        if (ParseUnsigned(value, 255, &v))
            m->serial_count = (int)v;
    } else if (ParseUnsigned(value, 0xFFFFFFFFul, &v)) {
        if (strcmp(key, "plugged") == 0)
            m->plugged = v != 0;
        else if (strcmp(key, "relay1") == 0)
            m->relay[0] = v != 0;
        else if (strcmp(key, "relay2") == 0)
            m->relay[1] = v != 0;
        else if (strcmp(key, "version") == 0 && v <= 255)
            m->version = (unsigned char)v;
        else if (strcmp(key, "others") == 0)
            m->others = (uint32_t)v;
        else if (strcmp(key, "generation") == 0)
            m->generation = (uint32_t)v;
    }
}

int vm_file_load(const char *path, vm_module *m)
{
    char line[256];
    FILE *f;

    vm_module_default(m);
    f = fopen(path, "r");
    if (f == NULL)
        return 1; /* no file yet: a module out of the box */
    while (fgets(line, sizeof line, f) != NULL) {
        char *eq = strchr(line, '=');
        size_t n = strcspn(line, "\r\n");
        line[n] = '\0';
        if (eq == NULL || line[0] == '#')
            continue;
        *eq = '\0';
        ApplyLine(m, line, eq + 1);
    }
    fclose(f);
    return 1;
}

int vm_file_save(const char *path, const vm_module *m)
{
    char tmp[1100];
    char serial[VM_SERIAL_MAX + 1];
    FILE *f;
    int ok;

    snprintf(tmp, sizeof tmp, "%s.new", path);
    f = fopen(tmp, "w");
    if (f == NULL)
        return 0;
    memcpy(serial, m->serial, m->serial_length);
    serial[m->serial_length] = '\0';
    fprintf(f, "plugged=%u\nrelay1=%u\nrelay2=%u\nversion=%u\nserial=%s\n", m->plugged,
            m->relay[0], m->relay[1], m->version, serial);
    if (m->serial_count >= 0)
        fprintf(f, "serial-count=%d\n", m->serial_count);
    fprintf(f, "fault=%s\nothers=%lu\ngeneration=%lu\n", vm_fault_name(m->fault),
            (unsigned long)m->others, (unsigned long)m->generation);
    ok = fclose(f) == 0;
    if (!ok)
        return 0;
    /* Replace in one step, so a reader never sees a half-written file. */
#ifdef _WIN32
    return MoveFileExA(tmp, path, MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return rename(tmp, path) == 0;
#endif
}
