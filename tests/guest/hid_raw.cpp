// hid_raw - the emulated boards straight through hidraw and hidapi, without
// the library; and the library's cost per command against that floor. Runs
// in the test guest (guest-suite.sh), as root.
//
//   hid_raw list VID PID
//       hidapi's enumeration of VID:PID (hex), one line per device:
//       "PATH<TAB>SERIAL<TAB>PRODUCT".
//   hid_raw get NODE
//       One get-feature report (HIDIOCGFEATURE, report ID 0) of a board
//       switched by feature reports: "serial XXXXX mask HH" (the serial's
//       bytes, non-printable ones as \xHH; the mask in hex).
//   hid_raw set NODE BYTE...
//       One set-feature report (HIDIOCSFEATURE): report ID 0, then the BYTEs
//       (hex), padded with zeros to 8.
//   hid_raw bench MODULE-NODE MODULE-SERIAL BOARD-NODE BOARD-SERIAL COUNT
//       Times COUNT rounds of each: the module's floor (one 65-byte write and
//       one read on its node), the board's floor (one set-feature and one
//       get-feature on its node; and a get-feature alone, the floor of a
//       read), then per command through the library
//       (module API, opened by serial number), and COUNT / 10 (at least 5)
//       of listing (prl_list_boards).
//       Prints "bench, WHAT: X ms per call" lines.
//
// Exit status: 0, 1 when a device operation fails or a check does not hold,
// 2 for a usage error.
#include <fcntl.h>
#include <hidapi.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "purlane_modules.h"

namespace {

constexpr std::size_t kFeatureSize = 9; // report ID 0 and 8 data bytes
constexpr std::size_t kOutputSize = 65; // report ID 0 and 64 data bytes
constexpr unsigned char kModuleGetVersion = 0x89;
constexpr int kReplyMs = 1000; // the library's own bound for a reply

using Feature = std::array<unsigned char, kFeatureSize>;

// An open hidraw node, closed with its owner.
class Node {
public:
    explicit Node(const char *path) : fd_(::open(path, O_RDWR | O_CLOEXEC))
    {
        if (fd_ < 0)
            std::fprintf(stderr, "hid_raw: %s: %s\n", path, std::strerror(errno));
    }
    ~Node()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
    bool ok() const { return fd_ >= 0; }

    bool SetFeature(const Feature &report) const
    {
        Feature copy = report;
        return ::ioctl(fd_, HIDIOCSFEATURE(copy.size()), copy.data()) == static_cast<int>(copy.size());
    }
    // The 8 data bytes land at [1..8]; false unless all 9 bytes came.
    bool GetFeature(Feature &report) const
    {
        report = Feature{};
        return ::ioctl(fd_, HIDIOCGFEATURE(report.size()), report.data()) == static_cast<int>(report.size());
    }
    // One exchange of the module: request out, its 64-byte reply in.
    bool Exchange(unsigned char command) const
    {
        std::array<unsigned char, kOutputSize> out{};
        out[1] = command;
        std::array<unsigned char, kOutputSize - 1> in{};
        pollfd p{fd_, POLLIN, 0};
        return ::write(fd_, out.data(), out.size()) == static_cast<ssize_t>(out.size()) &&
               ::poll(&p, 1, kReplyMs) == 1 &&
               ::read(fd_, in.data(), in.size()) == static_cast<ssize_t>(in.size()) && in[0] == command;
    }

private:
    int fd_;
};

std::string Escaped(const unsigned char *bytes, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; i++) {
        char buf[8];
        if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '\\')
            std::snprintf(buf, sizeof buf, "%c", bytes[i]);
        else
            std::snprintf(buf, sizeof buf, "\\x%02x", bytes[i]);
        s += buf;
    }
    return s;
}

std::string Narrow(const wchar_t *w)
{
    std::string s;
    for (; w != nullptr && *w != 0; w++)
        s += *w < 0x80 ? static_cast<char>(*w) : '?';
    return s;
}

int List(unsigned vendor, unsigned product)
{
    if (hid_init() != 0)
        return 1;
    hid_device_info *all = hid_enumerate(static_cast<unsigned short>(vendor), static_cast<unsigned short>(product));
    for (const hid_device_info *d = all; d != nullptr; d = d->next)
        std::printf("%s\t%s\t%s\n", d->path, Narrow(d->serial_number).c_str(), Narrow(d->product_string).c_str());
    hid_free_enumeration(all);
    hid_exit();
    return 0;
}

// Milliseconds per call of @p call over @p count calls; negative when a call
// failed.
double Time(int count, const std::function<bool()> &call)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++)
        if (!call())
            return -1;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count() / count;
}

int g_failed = 0;
void Print(const char *what, double ms)
{
    if (ms < 0) {
        std::printf("bench, %s: FAILED\n", what);
        g_failed++;
    } else {
        std::printf("bench, %s: %.3f ms per call\n", what, ms);
    }
    std::fflush(stdout);
}

prl_module *OpenSerial(const char *serial)
{
    prl_module *m = nullptr;
    const int rc = prl_open_serial(reinterpret_cast<const unsigned char *>(serial), std::strlen(serial), &m);
    if (rc != PRL_OK)
        std::fprintf(stderr, "hid_raw: open %s: %s\n", serial, prl_result_name(rc));
    return rc == PRL_OK ? m : nullptr;
}

int Bench(const char *module_node, const char *module_serial, const char *board_node, const char *board_serial,
          int count)
{
    {
        const Node module(module_node), board(board_node);
        if (!module.ok() || !board.ok())
            return 1;
        Print("module floor (65-byte write + read, hidraw)",
              Time(count, [&] { return module.Exchange(kModuleGetVersion); }));
        unsigned char relay = 1;
        Print("hid-relay floor (set-feature + get-feature, hidraw)", Time(count, [&] {
                  Feature set{0, 0xFF, relay}, got;
                  relay = static_cast<unsigned char>(relay % 8 + 1);
                  return board.SetFeature(set) && board.GetFeature(got);
              }));
        Print("hid-relay floor, get-feature alone (hidraw)", Time(count, [&] {
                  Feature got;
                  return board.GetFeature(got);
              }));
        Feature off{0, 0xFC};
        if (!board.SetFeature(off))
            return 1;
    }
    prl_module *module = OpenSerial(module_serial);
    prl_module *board = OpenSerial(board_serial);
    if (module == nullptr || board == nullptr) {
        prl_close(module);
        prl_close(board);
        return 1;
    }
    struct Case {
        const char *what;
        prl_module *m;
        std::function<bool(prl_module *, int)> call;
    };
    const Case cases[] = {
        {"module prl_set_relay", module, [](prl_module *m, int i) { return prl_set_relay(m, 1, i & 1) == PRL_OK; }},
        {"module prl_get_relay", module,
         [](prl_module *m, int) { int on; return prl_get_relay(m, 1, &on) == PRL_OK; }},
        {"module prl_get_relays", module,
         [](prl_module *m, int) { unsigned mask; return prl_get_relays(m, &mask) == PRL_OK; }},
        {"module prl_set_all", module, [](prl_module *m, int i) { return prl_set_all(m, i & 1) == PRL_OK; }},
        {"hid-relay prl_set_relay", board, [](prl_module *m, int i) { return prl_set_relay(m, 8, i & 1) == PRL_OK; }},
        {"hid-relay prl_get_relay", board,
         [](prl_module *m, int) { int on; return prl_get_relay(m, 8, &on) == PRL_OK; }},
        {"hid-relay prl_get_relays", board,
         [](prl_module *m, int) { unsigned mask; return prl_get_relays(m, &mask) == PRL_OK; }},
        {"hid-relay prl_set_all", board, [](prl_module *m, int i) { return prl_set_all(m, i & 1) == PRL_OK; }},
    };
    for (const Case &c : cases) {
        int i = 0;
        Print(c.what, Time(count, [&] { return c.call(c.m, i++); }));
    }
    (void)prl_set_all(module, 0);
    (void)prl_set_all(board, 0);
    prl_close(module);
    prl_close(board);

    std::vector<prl_board_info> boards(64);
    size_t listed = 0;
    // Listing opens and asks every board: a tenth of the rounds.
    const double list_ms = Time(std::max(5, count / 10), [&] {
        return prl_list_boards(boards.data(), boards.size(), &listed) == PRL_OK;
    });
    unsigned kinds[3] = {};
    for (size_t i = 0; i < listed && i < boards.size(); i++)
        kinds[boards[i].kind >= 0 && boards[i].kind <= 2 ? boards[i].kind : 0]++;
    const std::string what = "prl_list_boards, " + std::to_string(kinds[PRL_KIND_PURLANE]) + " module(s) + " +
                             std::to_string(kinds[PRL_KIND_HID_RELAY]) + " hid-relay board(s)";
    Print(what.c_str(), list_ms);
    return g_failed ? 1 : 0;
}

unsigned Hex(const char *text, bool &ok)
{
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    ok = ok && end != text && *end == 0 && v <= 0xFFFF;
    return static_cast<unsigned>(v);
}

int Usage()
{
    std::fprintf(stderr, "usage: hid_raw list VID PID | get NODE | set NODE BYTE... |\n"
                         "       bench MODULE-NODE MODULE-SERIAL BOARD-NODE BOARD-SERIAL COUNT\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return Usage();
    const std::string command = argv[1];
    bool ok = true;
    if (command == "list" && argc == 4) {
        const unsigned vendor = Hex(argv[2], ok), product = Hex(argv[3], ok);
        return ok ? List(vendor, product) : Usage();
    }
    if (command == "bench" && argc == 7)
        return Bench(argv[2], argv[3], argv[4], argv[5], std::max(1, std::atoi(argv[6])));
    const Node node(argv[2]);
    if (command == "get" && argc == 3) {
        Feature r;
        if (!node.ok() || !node.GetFeature(r)) {
            std::fprintf(stderr, "hid_raw: get-feature on %s: %s\n", argv[2], std::strerror(errno));
            return 1;
        }
        std::printf("serial %s mask %02x\n", Escaped(r.data() + 1, 5).c_str(), r[8]);
        return 0;
    }
    if (command == "set" && argc >= 4 && argc <= 3 + 8) {
        Feature r{};
        for (int i = 3; i < argc; i++)
        {
            const unsigned byte = Hex(argv[i], ok);
            ok = ok && byte <= 0xFF;
            r[static_cast<std::size_t>(i - 2)] = static_cast<unsigned char>(byte);
        }
        if (!ok)
            return Usage();
        if (!node.ok() || !node.SetFeature(r)) {
            std::fprintf(stderr, "hid_raw: set-feature on %s: %s\n", argv[2], std::strerror(errno));
            return 1;
        }
        return 0;
    }
    return Usage();
}
