/*
 * The tool's search for a module hidraw node the user may not open (the
 * udev-rule hint), on a made-up sysfs and /dev tree. The tool's source is
 * compiled in with its main renamed. Permissions only bite for a user other
 * than root, so each lookup runs in a child process as "nobody" (uid 65534)
 * when the test runs as root; the locked nodes deny their owner too, so the
 * cases hold for any other user as well.
 */
#define main purlane_main
#include "../../cli/purlane.c"
#undef main

#include <sys/stat.h>
#include <sys/wait.h>

static const char ModuleId[] = "HID_ID=0003:000004D8:0000003F";

static char Root[] = "/tmp/purlane-locked-XXXXXX";

/* sysfs entry hidrawN with the given uevent line, and its node with the
 * given mode (NO_NODE: none). */
#define NO_NODE (-1)
static void AddDevice(int n, const char *id_line, int mode)
{
    char path[256];
    FILE *f;
    snprintf(path, sizeof path, "mkdir -p %s/class/hidraw%d/device %s/dev", Root, n, Root);
    if (system(path) != 0)
        exit(2);
    snprintf(path, sizeof path, "%s/class/hidraw%d/device/uevent", Root, n);
    f = fopen(path, "w");
    if (f == NULL)
        exit(2);
    fprintf(f, "DRIVER=hid-generic\n%s\nHID_NAME=Some Device\n", id_line);
    fclose(f);
    if (mode != NO_NODE) {
        snprintf(path, sizeof path, "%s/dev/hidraw%d", Root, n);
        f = fopen(path, "w");
        if (f == NULL)
            exit(2);
        fclose(f);
        chmod(path, (mode_t)mode);
    }
}

/* FindLockedModule on the tree, as nobody when running as root. Returns the
 * node found, "" for none. */
static const char *Lookup(void)
{
    static char node[600];
    char sysfs[128], dev[128];
    int fd[2], status;
    pid_t pid;
    ssize_t n;

    snprintf(sysfs, sizeof sysfs, "%s/class", Root);
    snprintf(dev, sizeof dev, "%s/dev", Root);
    if (pipe(fd) != 0 || (pid = fork()) < 0)
        exit(2);
    if (pid == 0) {
        char found[600] = "";
        close(fd[0]);
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        if (!FindLockedModule(sysfs, dev, found, sizeof found))
            found[0] = '\0';
        n = write(fd[1], found, strlen(found) + 1);
        _exit(n > 0 ? 0 : 2);
    }
    close(fd[1]);
    n = read(fd[0], node, sizeof node - 1);
    close(fd[0]);
    waitpid(pid, &status, 0);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        exit(2);
    node[n] = '\0';
    return node;
}

int main(void)
{
    /* devices (number, uevent line, node mode) and the node expected */
    static const struct {
        const char *name;
        struct { int n; const char *id; int mode; } dev[2];
        int expect; /* hidraw number expected, -1 none */
    } cases[] = {
        {"module node closed to all but root", {{3, ModuleId, 0000}, {0}}, 3},
        {"module node read-only", {{4, ModuleId, 0444}, {0}}, 4},
        {"module node open to all", {{3, ModuleId, 0666}, {0}}, -1},
        {"module without a node", {{3, ModuleId, NO_NODE}, {0}}, -1},
        {"locked node of another device", {{1, "HID_ID=0003:0000045E:000007A5", 0600}, {0}}, -1},
        {"other product of the same maker", {{1, "HID_ID=0003:000004D8:0000003E", 0600}, {0}}, -1},
        {"module behind another device", {{0, "HID_ID=0003:0000045E:000007A5", 0600},
                                          {2, ModuleId, 0000}}, 2},
    };
    size_t i;
    int failed = 0;

    if (mkdtemp(Root) == NULL || chmod(Root, 0755) != 0)
        return 2;
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        char cmd[128], expected[600] = "";
        const char *got;
        int d;
        snprintf(cmd, sizeof cmd, "rm -rf %s/class %s/dev", Root, Root);
        if (system(cmd) != 0)
            return 2;
        for (d = 0; d < 2 && cases[i].dev[d].id; d++)
            AddDevice(cases[i].dev[d].n, cases[i].dev[d].id, cases[i].dev[d].mode);
        if (cases[i].expect >= 0)
            snprintf(expected, sizeof expected, "%s/dev/hidraw%d", Root, cases[i].expect);
        got = Lookup();
        if (strcmp(got, expected) != 0) {
            printf("FAIL %s: found \"%s\", expected \"%s\"\n", cases[i].name, got, expected);
            failed = 1;
        } else {
            printf("ok   %s\n", cases[i].name);
        }
    }
    {
        char cmd[128];
        snprintf(cmd, sizeof cmd, "rm -rf %s", Root);
        if (system(cmd) != 0)
            return 2;
    }
    return failed;
}
