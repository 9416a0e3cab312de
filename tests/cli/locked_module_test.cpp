// The tool's search for a module hidraw node the user may not open (the
// udev-rule hint), on a made-up sysfs and /dev tree. Permissions only bite
// for a user other than root, so each lookup runs in a child process as "nobody" (uid 65534)
// when the test runs as root; the locked nodes deny their owner too, so the
// cases hold for any other user as well.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "choose.h"

namespace {

using purlane::cli::FindLockedModule;

constexpr const char *kModuleId = "HID_ID=0003:000004D8:0000003F";
constexpr const char *kVusbId = "HID_ID=0003:000016C0:000005DF"; // HID relay boards and others
constexpr int kNoNode = -1;

namespace fs = std::filesystem;

// sysfs entry hidrawN with the given uevent ID line and name, and its node
// with the given mode (kNoNode: none).
void AddDevice(const fs::path &root, int n, const char *id_line, const char *hid_name, int mode)
{
    const std::string name = "hidraw" + std::to_string(n);
    fs::create_directories(root / "class" / name / "device");
    fs::create_directories(root / "dev");
    std::ofstream(root / "class" / name / "device" / "uevent")
        << "DRIVER=hid-generic\n" << id_line << "\nHID_NAME=" << hid_name << "\n";
    if (mode != kNoNode) {
        const fs::path node = root / "dev" / name;
        { std::ofstream touch(node); }
        if (chmod(node.c_str(), static_cast<mode_t>(mode)) != 0)
            std::exit(2);
    }
}

// FindLockedModule on the tree, as nobody when running as root. Returns the
// node found, "" for none.
std::string Lookup(const fs::path &root)
{
    int fd[2];
    pid_t pid;
    if (pipe(fd) != 0 || (pid = fork()) < 0)
        std::exit(2);
    if (pid == 0) {
        close(fd[0]);
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        const std::string found = FindLockedModule(root / "class", root / "dev");
        const ssize_t n = write(fd[1], found.c_str(), found.size() + 1);
        _exit(n > 0 ? 0 : 2);
    }
    close(fd[1]);
    std::array<char, 600> node{};
    const ssize_t n = read(fd[0], node.data(), node.size() - 1);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::exit(2);
    return node.data();
}

struct Device {
    int n;
    const char *id;
    int mode;
    const char *name = "Some Device";
};

struct Case {
    const char *name;
    std::vector<Device> devices;
    int expect; // hidraw number expected, -1 none
};

} // namespace

int main()
{
    const std::vector<Case> cases = {
        {"module node closed to all but root", {{3, kModuleId, 0000}}, 3},
        {"module node read-only", {{4, kModuleId, 0444}}, 4},
        {"module node open to all", {{3, kModuleId, 0666}}, -1},
        {"module without a node", {{3, kModuleId, kNoNode}}, -1},
        {"locked node of another device", {{1, "HID_ID=0003:0000045E:000007A5", 0600}}, -1},
        {"other product of the same maker", {{1, "HID_ID=0003:000004D8:0000003E", 0600}}, -1},
        {"module behind another device",
         {{0, "HID_ID=0003:0000045E:000007A5", 0600}, {2, kModuleId, 0000}}, 2},
        {"relay board with its maker's name", {{5, kVusbId, 0600, "www.example.com USBRelay4"}}, 5},
        {"relay board with its product string alone", {{6, kVusbId, 0000, "USBRelay8"}}, 6},
        {"relay board open to all", {{5, kVusbId, 0666, "USBRelay2"}}, -1},
        // the same USB ids on other V-USB devices
        {"other device with the relay boards' ids", {{5, kVusbId, 0600, "Some Device"}}, -1},
        {"no relay count of a board", {{5, kVusbId, 0600, "USBRelay3"}}, -1},
        {"product string inside another name", {{5, kVusbId, 0600, "NotUSBRelay2"}}, -1},
        {"relay board behind another V-USB device",
         {{1, kVusbId, 0600, "Some Device"}, {3, kVusbId, 0600, "USBRelay1"}}, 3},
    };
    std::string root_template = (fs::temp_directory_path() / "purlane-locked-XXXXXX").string();
    if (mkdtemp(root_template.data()) == nullptr || chmod(root_template.c_str(), 0755) != 0)
        return 2;
    const fs::path root = root_template;
    int failed = 0;
    for (const Case &c : cases) {
        fs::remove_all(root / "class");
        fs::remove_all(root / "dev");
        for (const Device &d : c.devices)
            AddDevice(root, d.n, d.id, d.name, d.mode);
        const std::string expected =
            c.expect >= 0 ? (root / "dev" / ("hidraw" + std::to_string(c.expect))).string() : "";
        const std::string got = Lookup(root);
        if (got != expected) {
            std::printf("FAIL %s: found \"%s\", expected \"%s\"\n", c.name, got.c_str(),
                        expected.c_str());
            failed = 1;
        } else {
            std::printf("ok   %s\n", c.name);
        }
    }
    fs::remove_all(root);
    return failed;
}
