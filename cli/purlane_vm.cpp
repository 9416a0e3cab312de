/*
 * purlane-vm - look at and change the virtual module's state file.
 *
 *   purlane-vm [--file PATH] show
 *   purlane-vm [--file PATH] plug | unplug | reset
 *   purlane-vm [--file PATH] set KEY VALUE     (keys as in the file)
 *   purlane-vm [--file PATH] fault NAME        (none, silent, garbage, ...)
 *
 * Without --file it uses the file the PurlaneVirtual library uses: the path in
 * PURLANE_VIRTUAL_MODULE, else purlane-virtual-module.txt in the temporary
 * folder. Exit status: 0 done, 1 the file could not be read or written,
 * 2 usage error.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "virtual_module.h"

static int Usage(void)
{
    fprintf(stderr,
            "usage: purlane-vm [--file PATH] show | plug | unplug | reset |\n"
            "                  set KEY VALUE | fault NAME\n"
            "keys: plugged relay1 relay2 version serial serial-count fault others generation\n");
    return 2;
}

static void Show(const char *path, const vm_module *m)
{
    char serial[VM_SERIAL_MAX + 1];
    memcpy(serial, m->serial, m->serial_length);
    serial[m->serial_length] = '\0';
    printf("file=%s\nplugged=%u\nrelay1=%u\nrelay2=%u\nversion=%u\nserial=%s\n", path,
           m->plugged, m->relay[0], m->relay[1], m->version, serial);
    if (m->serial_count >= 0)
        printf("serial-count=%d\n", m->serial_count);
    printf("fault=%s\nothers=%lu\ngeneration=%lu\n", vm_fault_name(m->fault),
           (unsigned long)m->others, (unsigned long)m->generation);
}

/* Apply "set KEY VALUE"; 0 when the key or the value is not one the file
 * takes. Plugging in raises the generation, as a real replug gives new
 * device handles. */
static int Set(vm_module *m, const char *key, const char *value)
{
    char *end;
    unsigned long v = strtoul(value, &end, 10);
    int number = value[0] >= '0' && value[0] <= '9' && *end == '\0';

    if (strcmp(key, "serial") == 0) {
        if (strlen(value) > VM_SERIAL_MAX)
            return 0;
        int count = m->serial_count;
        vm_module_set_serial(m, value);
        m->serial_count = count;
        return 1;
    }
    if (strcmp(key, "fault") == 0) {
        int f = vm_fault_from_name(value);
        if (f < 0)
            return 0;
        m->fault = (vm_fault)f;
        return 1;
    }
    if (!number)
        return 0;
    if (strcmp(key, "plugged") == 0 && v <= 1) {
        if (v && !m->plugged)
            m->generation++;
        m->plugged = (unsigned char)v;
    } else if ((strcmp(key, "relay1") == 0 || strcmp(key, "relay2") == 0) && v <= 1) {
        m->relay[key[5] - '1'] = (unsigned char)v;
    } else if (strcmp(key, "version") == 0 && v <= 255) {
        m->version = (unsigned char)v;
    } else if (strcmp(key, "serial-count") == 0 && v <= 255) {
        m->serial_count = (int)v;
    } else if (strcmp(key, "others") == 0 && v <= 100000) {
        m->others = (uint32_t)v;
    } else if (strcmp(key, "generation") == 0) {
        m->generation = (uint32_t)v;
    } else {
        return 0;
    }
    return 1;
}

int main(int argc, char **argv)
{
    const char *path = NULL;
    vm_module m;
    int i = 1;
    const char *cmd;

    if (argc >= 3 && strcmp(argv[1], "--file") == 0) {
        path = argv[2];
        i = 3;
    }
    if (i >= argc)
        return Usage();
    if (path == NULL)
        path = vm_file_path();
    cmd = argv[i];
    if (!vm_file_load(path, &m)) {
        fprintf(stderr, "purlane-vm: cannot read %s\n", path);
        return 1;
    }
    if (strcmp(cmd, "show") == 0 && argc == i + 1) {
        Show(path, &m);
        return 0;
    }
    if (strcmp(cmd, "plug") == 0 && argc == i + 1)
        Set(&m, "plugged", "1");
    else if (strcmp(cmd, "unplug") == 0 && argc == i + 1)
        Set(&m, "plugged", "0");
    else if (strcmp(cmd, "reset") == 0 && argc == i + 1) {
        uint32_t generation = m.generation + 1;
        vm_module_default(&m);
        m.generation = generation; /* a fresh module: old channels stay dead */
    } else if (strcmp(cmd, "fault") == 0 && argc == i + 2) {
        if (!Set(&m, "fault", argv[i + 1]))
            return Usage();
    } else if (strcmp(cmd, "set") == 0 && argc == i + 3) {
        if (!Set(&m, argv[i + 1], argv[i + 2])) {
            fprintf(stderr, "purlane-vm: bad value for %s: %s\n", argv[i + 1], argv[i + 2]);
            return 2;
        }
    } else {
        return Usage();
    }
    if (!vm_file_save(path, &m)) {
        fprintf(stderr, "purlane-vm: cannot write %s\n", path);
        return 1;
    }
    return 0;
}
