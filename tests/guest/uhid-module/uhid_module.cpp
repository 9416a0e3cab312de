/*
 * purlane-uhid-module - the virtual modules presented as real HID devices,
 * and beside them relay boards switched by feature reports.
 *
 * Creates, through the kernel's uhid driver, one USB HID device with vendor
 * 04D8 and product 003F for every plugged module of the state file: one
 * 64-byte vendor-defined input report and one 64-byte output report, no
 * report IDs, the module's serial number as the device's serial. Every
 * output report is answered with the virtual module's own logic
 * (virtual_module.cpp), so a program on this machine reaches, through hidraw
 * or Wine's HID stack, the same modules the in-process tests use.
 *
 * The modules' state lives in the virtual modules' state file (format in
 * virtual_module.h), re-read every few milliseconds: purlane-vm unplugs a
 * module (its device is destroyed), plugs it back (created anew), adds or
 * removes one, sets a fault, version or serial number. Relay changes are
 * written back to the file before the reply goes out.
 *
 * Only output reports of 65 bytes whose first byte is 0 are taken: a device
 * without report IDs gets the report-ID byte 0 in front of its 64 bytes, and
 * anything else is a fault of the program that wrote it. Such a report is
 * counted, logged on stderr, and makes the exit status 3.
 *
 * Each --hid-relay option adds a board of the other kind (hid_relay_board.h):
 * vendor 16C0, product 05DF, the product string "USBRelay<N>" as the uhid
 * device's name (hidraw has no USB parent to ask, so hidapi and Wine take the
 * product string from that name), one 8-byte feature report without report
 * ID and no serial number of the device's own: like the real boards, its
 * serial number is only in the get-feature report. Such a board lives in
 * this process's memory from start to end, its relays all off at first.
 * The kernel's UHID_GET_REPORT and UHID_SET_REPORT are answered at once; a
 * set-feature report the board refuses (another length, report ID, code, or
 * a relay it does not have), or a request for another report type or ID,
 * gets an error reply and counts as a bad report like the above.
 *
 *   purlane-uhid-module [--hid-relay SERIAL[:RELAYS[:PRODUCT]]]... STATE-FILE
 *       SERIAL exactly 5 bytes; RELAYS 1, 2, 4 or 8 (default 8); PRODUCT the
 *       product string instead of "USBRelay<RELAYS>" (a foreign device).
 * Runs until SIGTERM or SIGINT. Exit status: 0, 3 after a bad output or
 * feature report, 1 when /dev/uhid cannot be used, 2 for a usage error.
 */
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hid_relay_board.h"
#include "virtual_machine.h"

namespace {

/* Vendor-defined usage page, one 64-byte input and one 64-byte output report. */
constexpr unsigned char kDescriptor[] = {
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
constexpr auto kLate = std::chrono::milliseconds(1500);
constexpr int kPollMs = 10;

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
extern "C" void OnSignal(int) { g_stop = 1; }

/* An open file descriptor, closed with its owner. */
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool Send(int fd, const uhid_event &ev)
{
    return ::write(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

/* One module as a uhid device: created with the object, destroyed with it. */
class Device {
public:
    /* The device of module @p m; check created() afterwards. */
    explicit Device(const vm::Module &m)
        : fd_(::open("/dev/uhid", O_RDWR | O_CLOEXEC)), id_(m.id), generation_(m.state.generation)
    {
        if (fd_.get() < 0)
            return;
        uhid_event ev{};
        ev.type = UHID_CREATE2;
        std::snprintf(reinterpret_cast<char *>(ev.u.create2.name), sizeof ev.u.create2.name,
                      "Purlane virtual module %u", m.id);
        /* The plug generation in the physical path: a replug is a new device. */
        std::snprintf(reinterpret_cast<char *>(ev.u.create2.phys), sizeof ev.u.create2.phys,
                      "purlane-virtual/%u.%lu", m.id, static_cast<unsigned long>(m.state.generation));
        std::memcpy(ev.u.create2.uniq, m.state.serial,
                    std::min<std::size_t>(m.state.serial_length, sizeof ev.u.create2.uniq - 1));
        std::memcpy(ev.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
        ev.u.create2.rd_size = sizeof kDescriptor;
        ev.u.create2.bus = BUS_USB;
        ev.u.create2.vendor = 0x04D8;
        ev.u.create2.product = 0x003F;
        ev.u.create2.version = 1;
        created_ = Send(fd_.get(), ev);
    }

    ~Device()
    {
        if (created_) {
            uhid_event ev{};
            ev.type = UHID_DESTROY;
            (void)Send(fd_.get(), ev);
        }
    }

    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    bool created() const { return created_; }
    int fd() const { return fd_.get(); }
    unsigned id() const { return id_; }
    std::uint32_t generation() const { return generation_; }

    void Input(const vm::Report &reply) const
    {
        uhid_event ev{};
        ev.type = UHID_INPUT2;
        ev.u.input2.size = VM_REPORT_SIZE - 1;
        std::memcpy(ev.u.input2.data, reply.data() + 1, VM_REPORT_SIZE - 1);
        if (!Send(fd_.get(), ev))
            std::fprintf(stderr, "purlane-uhid-module: input report lost: %s\n", std::strerror(errno));
    }

    /* The "late" fault: the reply goes out a while after the request. */
    void Later(const vm::Report &reply)
    {
        late_ = reply;
        late_at_ = Clock::now() + kLate;
    }

    void SendDue()
    {
        if (late_at_ && Clock::now() >= *late_at_) {
            Input(late_);
            late_at_.reset();
        }
    }

private:
    Fd fd_;
    unsigned id_;
    std::uint32_t generation_;
    bool created_ = false;
    vm::Report late_{};
    std::optional<Clock::time_point> late_at_;
};

/* The feature-report board's descriptor: vendor-defined usage page, one
 * 8-byte feature report, no report ID. */
constexpr unsigned char kFeatureDescriptor[] = {
    0x06, 0x00, 0xFF, /* Usage Page (Vendor Defined 0xFF00) */
    0x09, 0x01,       /* Usage (1) */
    0xA1, 0x01,       /* Collection (Application) */
    0x15, 0x00,       /*   Logical Minimum (0) */
    0x26, 0xFF, 0x00, /*   Logical Maximum (255) */
    0x75, 0x08,       /*   Report Size (8) */
    0x95, hidrelay::kDataSize, /* Report Count (8) */
    0x09, 0x01,       /*   Usage (1) */
    0xB1, 0x02,       /*   Feature (Data, Variable, Absolute) */
    0xC0,             /* End Collection */
};

/* A board switched by feature reports, as a uhid device for the whole run. */
class FeatureDevice {
public:
    /* Check created() afterwards. @p index numbers the boards from 1. */
    FeatureDevice(const hidrelay::Board &board, const std::string &product, unsigned index)
        : fd_(::open("/dev/uhid", O_RDWR | O_CLOEXEC)), board_(board), index_(index)
    {
        if (fd_.get() < 0)
            return;
        uhid_event ev{};
        ev.type = UHID_CREATE2;
        std::snprintf(reinterpret_cast<char *>(ev.u.create2.name), sizeof ev.u.create2.name, "%s",
                      product.c_str());
        std::snprintf(reinterpret_cast<char *>(ev.u.create2.phys), sizeof ev.u.create2.phys,
                      "purlane-hid-relay/%u", index);
        std::memcpy(ev.u.create2.rd_data, kFeatureDescriptor, sizeof kFeatureDescriptor);
        ev.u.create2.rd_size = sizeof kFeatureDescriptor;
        ev.u.create2.bus = BUS_USB;
        ev.u.create2.vendor = hidrelay::kVendor;
        ev.u.create2.product = hidrelay::kProduct;
        ev.u.create2.version = 1;
        created_ = Send(fd_.get(), ev);
    }

    ~FeatureDevice()
    {
        if (created_) {
            uhid_event ev{};
            ev.type = UHID_DESTROY;
            (void)Send(fd_.get(), ev);
        }
    }

    FeatureDevice(const FeatureDevice &) = delete;
    FeatureDevice &operator=(const FeatureDevice &) = delete;

    bool created() const { return created_; }
    int fd() const { return fd_.get(); }

    /* One event: a get or set report is answered. Returns false for a
     * request the board refuses. */
    bool Serve()
    {
        uhid_event ev{};
        if (::read(fd_.get(), &ev, sizeof ev) <= 0)
            return true;
        if (ev.type == UHID_GET_REPORT) {
            const auto &req = ev.u.get_report;
            const bool ok = req.rtype == UHID_FEATURE_REPORT && req.rnum == 0;
            uhid_event reply{};
            reply.type = UHID_GET_REPORT_REPLY;
            reply.u.get_report_reply.id = req.id;
            if (ok) {
                const hidrelay::Report r = board_.Get();
                reply.u.get_report_reply.size = static_cast<std::uint16_t>(r.size());
                std::memcpy(reply.u.get_report_reply.data, r.data(), r.size());
            } else {
                reply.u.get_report_reply.err = EIO;
                std::fprintf(stderr, "purlane-uhid-module: hid-relay %u: get report type %u ID %u refused\n",
                             index_, static_cast<unsigned>(req.rtype), static_cast<unsigned>(req.rnum));
            }
            Answer(reply);
            return ok;
        }
        if (ev.type == UHID_SET_REPORT) {
            const auto &req = ev.u.set_report;
            const std::size_t size = std::min<std::size_t>(req.size, sizeof req.data);
            const bool ok = req.rtype == UHID_FEATURE_REPORT && req.rnum == 0 && board_.Set(req.data, size);
            uhid_event reply{};
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = req.id;
            reply.u.set_report_reply.err = ok ? 0 : EIO;
            if (!ok) {
                std::fprintf(stderr, "purlane-uhid-module: hid-relay %u: set report type %u ID %u refused:",
                             index_, static_cast<unsigned>(req.rtype), static_cast<unsigned>(req.rnum));
                for (std::size_t i = 0; i < std::min<std::size_t>(size, 16); i++)
                    std::fprintf(stderr, " %02x", req.data[i]);
                std::fprintf(stderr, " (%zu bytes)\n", size);
            }
            Answer(reply);
            return ok;
        }
        if (ev.type == UHID_OUTPUT) {
            std::fprintf(stderr, "purlane-uhid-module: hid-relay %u: output report of %u bytes: it has none\n",
                         index_, static_cast<unsigned>(ev.u.output.size));
            return false;
        }
        return true;
    }

private:
    void Answer(const uhid_event &reply)
    {
        if (!Send(fd_.get(), reply))
            std::fprintf(stderr, "purlane-uhid-module: hid-relay %u: reply lost: %s\n", index_,
                         std::strerror(errno));
    }

    Fd fd_;
    hidrelay::Board board_;
    unsigned index_;
    bool created_ = false;
};

/* A board of a --hid-relay option, and its product string. */
struct BoardOption {
    hidrelay::Board board;
    std::string product;
};

/* SERIAL[:RELAYS[:PRODUCT]]; nullopt when it does not parse. */
std::optional<BoardOption> ParseBoard(const std::string &text)
{
    BoardOption o;
    const std::size_t first = text.find(':');
    const std::string serial = text.substr(0, first);
    if (serial.size() != hidrelay::kSerialSize)
        return std::nullopt;
    std::memcpy(o.board.serial.data(), serial.data(), serial.size());
    if (first != std::string::npos) {
        const std::size_t second = text.find(':', first + 1);
        const std::string relays = text.substr(first + 1, second == std::string::npos ? second : second - first - 1);
        if (relays != "1" && relays != "2" && relays != "4" && relays != "8")
            return std::nullopt;
        o.board.relays = static_cast<unsigned>(relays[0] - '0');
        if (second != std::string::npos)
            o.product = text.substr(second + 1);
    }
    if (o.product.empty())
        o.product = o.board.Product();
    return o;
}

/* Make the devices follow the file: one per plugged module, made anew when
 * the module was plugged in anew. False when a device cannot be created. */
bool Follow(const std::string &state, std::vector<std::unique_ptr<Device>> &devices)
{
    vm::Machine machine;
    {
        vm::StateFile file(state);
        machine = file.machine();
    }
    std::erase_if(devices, [&](const std::unique_ptr<Device> &d) {
        const vm::Module *m = machine.Find(d->id());
        return m == nullptr || !m->state.plugged || m->state.generation != d->generation();
    });
    for (const vm::Module &m : machine.modules) {
        if (!m.state.plugged)
            continue;
        if (std::any_of(devices.begin(), devices.end(),
                        [&](const std::unique_ptr<Device> &d) { return d->id() == m.id; }))
            continue;
        auto device = std::make_unique<Device>(m);
        if (!device->created()) {
            std::fprintf(stderr, "purlane-uhid-module: create %s: %s\n", vm::DevicePath(m.id).c_str(),
                         std::strerror(errno));
            return false;
        }
        devices.push_back(std::move(device));
    }
    return true;
}

/* One event of @p device: an output report is answered. Returns false for
 * an output report that is not 65 bytes starting with 0. */
bool Serve(const std::string &state, Device &device)
{
    uhid_event ev{};
    const ssize_t n = ::read(device.fd(), &ev, sizeof ev);
    if (n <= 0 || ev.type != UHID_OUTPUT)
        return true;
    if (ev.u.output.size != VM_REPORT_SIZE || ev.u.output.data[0] != 0) {
        std::fprintf(stderr, "purlane-uhid-module: bad output report to %s: %u bytes, first byte %u\n",
                     vm::DevicePath(device.id()).c_str(), static_cast<unsigned>(ev.u.output.size),
                     static_cast<unsigned>(ev.u.output.data[0]));
        return false;
    }
    vm::Report reply{};
    bool late = false;
    {
        vm::StateFile file(state);
        vm::Module *m = file.machine().Find(device.id());
        if (m == nullptr || !vm_module_answer(&m->state, ev.u.output.data, reply.data()))
            return true; /* gone, or silent */
        /* The relays' new state is in the file before the reply is out. */
        (void)file.Save();
        late = m->state.fault == VM_FAULT_LATE;
    }
    if (late)
        device.Later(reply);
    else
        device.Input(reply);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<BoardOption> boards;
    int arg = 1;
    for (; arg + 1 < argc && std::strcmp(argv[arg], "--hid-relay") == 0; arg += 2) {
        auto board = ParseBoard(argv[arg + 1]);
        if (!board) {
            std::fprintf(stderr, "purlane-uhid-module: --hid-relay %s: SERIAL (5 bytes)[:1|2|4|8[:PRODUCT]]\n",
                         argv[arg + 1]);
            return 2;
        }
        boards.push_back(*board);
    }
    if (arg != argc - 1 || argv[arg][0] == '-') {
        std::fprintf(stderr, "usage: purlane-uhid-module [--hid-relay SERIAL[:RELAYS[:PRODUCT]]]... STATE-FILE\n");
        return 2;
    }
    const std::string state = argv[arg];
    {
        Fd probe(::open("/dev/uhid", O_RDWR | O_CLOEXEC));
        if (probe.get() < 0) {
            std::fprintf(stderr, "purlane-uhid-module: /dev/uhid: %s\n", std::strerror(errno));
            return 1;
        }
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);

    std::vector<std::unique_ptr<FeatureDevice>> features;
    for (const BoardOption &o : boards) {
        features.push_back(std::make_unique<FeatureDevice>(o.board, o.product, features.size() + 1));
        if (!features.back()->created()) {
            std::fprintf(stderr, "purlane-uhid-module: create hid-relay %zu: %s\n", features.size(),
                         std::strerror(errno));
            return 1;
        }
    }

    std::vector<std::unique_ptr<Device>> devices;
    unsigned bad = 0;
    while (!g_stop) {
        if (!Follow(state, devices))
            return 1;
        for (auto &d : devices)
            d->SendDue();

        std::vector<pollfd> polls;
        for (const auto &d : devices)
            polls.push_back(pollfd{d->fd(), POLLIN, 0});
        for (const auto &f : features)
            polls.push_back(pollfd{f->fd(), POLLIN, 0});
        if (polls.empty()) {
            vm::SleepMs(kPollMs);
            continue;
        }
        if (::poll(polls.data(), polls.size(), kPollMs) <= 0)
            continue;
        for (std::size_t i = 0; i < polls.size(); i++) {
            if (!(polls[i].revents & POLLIN))
                continue;
            const bool ok = i < devices.size() ? Serve(state, *devices[i])
                                               : features[i - devices.size()]->Serve();
            if (!ok)
                bad++;
        }
    }
    return bad ? 3 : 0;
}
