/*
 * purlane-uhid-module - the virtual boards presented as real HID devices.
 *
 * Creates, through the kernel's uhid driver, one USB HID device for every
 * plugged board of the virtual boards' state file (format in
 * virtual_state_file.h), of either kind:
 *
 * - a module: vendor 04D8, product 003F, one 64-byte vendor-defined input
 *   report and one 64-byte output report, no report IDs, the module's serial
 *   number as the device's serial. Every output report is answered with the
 *   virtual module's own logic (vm_module_answer).
 * - a HID relay board: vendor 16C0, product 05DF, its product string
 *   ("USBRelay<N>", or the file's product=) as the uhid device's name, one
 *   8-byte feature report without report ID, and no serial number of the
 *   device's own: as on the real boards, the serial number is only in the
 *   get-feature report. The kernel's get-report and set-report requests are
 *   answered with the same logic the virtual backend uses (vm_feature_get,
 *   vm_feature_set); a silent board leaves them unanswered, and the kernel
 *   gives up on them by itself.
 *
 * So a program on this machine reaches, through hidraw or Wine's HID stack,
 * the same boards the in-process tests use. The file is re-read every few
 * milliseconds: purlane-vm unplugs a board (its device is destroyed), plugs
 * it back (created anew), adds or removes one, sets a fault, version, serial
 * number or product string (a board whose kind or product string changed
 * is made anew). Relay changes are written back to the file
 * before the reply goes out.
 *
 * With --memory the file is read once, at start: its plugged boards are
 * presented and answered from that copy in memory, and nothing is re-read
 * or written back. Benchmarks use it, so that a board answers as fast as
 * the kernel lets it and the file's locking and writing are not timed.
 *
 * With --like-hardware a HID relay board also takes what the real boards
 * take, as programs written for them send it: a get-feature request for
 * another report ID (the boards ignore it; through usbhid the caller then
 * gets the 8 data bytes from its buffer's first byte on, without the
 * report-ID byte in front, and so it does here), and a 9-byte output report
 * with report ID 0 (the boards have no interrupt-out endpoint, so usbhid
 * sends it as a set-report request, which they take as a set-feature).
 *
 * Otherwise only reports a correct program sends are taken: output reports of 65
 * bytes whose first byte is 0 (a device without report IDs gets the
 * report-ID byte 0 in front of its 64 bytes), feature reports of 9 bytes
 * with report ID 0, each to a board of the kind that has them. Anything
 * else is a fault of the program that sent it: it is counted, logged on
 * stderr (and a feature request gets an error reply), and makes the exit
 * status 3.
 *
 *   purlane-uhid-module [--memory] [--like-hardware] STATE-FILE
 * Runs until SIGTERM or SIGINT. Exit status: 0, 3 after a bad report, 1 when
 * /dev/uhid cannot be used.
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

/* A HID relay board's: vendor-defined usage page, one 8-byte feature report,
 * no report ID. */
constexpr unsigned char kFeatureDescriptor[] = {
    0x06, 0x00, 0xFF, /* Usage Page (Vendor Defined 0xFF00) */
    0x09, 0x01,       /* Usage (1) */
    0xA1, 0x01,       /* Collection (Application) */
    0x15, 0x00,       /*   Logical Minimum (0) */
    0x26, 0xFF, 0x00, /*   Logical Maximum (255) */
    0x75, 0x08,       /*   Report Size (8) */
    0x95, VM_FEATURE_SIZE - 1, /* Report Count (8) */
    0x09, 0x01,       /*   Usage (1) */
    0xB1, 0x02,       /*   Feature (Data, Variable, Absolute) */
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

/* The product string a board reports: a HID relay board's device is named
 * by it. Empty when it has none. */
std::string ProductOf(const vm_module &m)
{
    char product[VM_PRODUCT_MAX + 1] = {0};
    return vm_module_product(&m, product, sizeof product) ? std::string(product) : std::string();
}

/* One board as a uhid device: created with the object, destroyed with it. */
class Device {
public:
    /* The device of board @p m; check created() afterwards. */
    explicit Device(const vm::Module &m)
        : fd_(::open("/dev/uhid", O_RDWR | O_CLOEXEC)), id_(m.id), generation_(m.state.generation),
          kind_(m.state.kind), product_(ProductOf(m.state))
    {
        if (fd_.get() < 0)
            return;
        uhid_event ev{};
        ev.type = UHID_CREATE2;
        auto &c = ev.u.create2;
        /* The plug generation in the physical path: a replug is a new device. */
        std::snprintf(reinterpret_cast<char *>(c.phys), sizeof c.phys, "purlane-virtual/%u.%lu", m.id,
                      static_cast<unsigned long>(m.state.generation));
        if (kind_ == VM_KIND_HID_RELAY) {
            /* hidraw devices have no USB parent to ask: hidapi and Wine take
             * the product string from the name. */
            std::snprintf(reinterpret_cast<char *>(c.name), sizeof c.name, "%s", product_.c_str());
            std::memcpy(c.rd_data, kFeatureDescriptor, sizeof kFeatureDescriptor);
            c.rd_size = sizeof kFeatureDescriptor;
            c.vendor = 0x16C0;
            c.product = 0x05DF;
        } else {
            std::snprintf(reinterpret_cast<char *>(c.name), sizeof c.name, "Purlane virtual module %u", m.id);
            std::memcpy(c.uniq, m.state.serial, std::min<std::size_t>(m.state.serial_length, sizeof c.uniq - 1));
            std::memcpy(c.rd_data, kDescriptor, sizeof kDescriptor);
            c.rd_size = sizeof kDescriptor;
            c.vendor = 0x04D8;
            c.product = 0x003F;
        }
        c.bus = BUS_USB;
        c.version = 1;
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
    vm_kind kind() const { return kind_; }
    const std::string &product() const { return product_; }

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
    vm_kind kind_;
    std::string product_;
    bool created_ = false;
    vm::Report late_{};
    std::optional<Clock::time_point> late_at_;
};

/* Where the boards' state is kept: the state file, read anew for every
 * request and written back before the reply goes out; or (memory) a copy of
 * it taken once at start. */
class Boards {
public:
    Boards(std::string path, bool memory) : path_(std::move(path)), memory_(memory)
    {
        if (memory_)
            copy_ = vm::StateFile(path_).machine();
    }
    bool memory() const { return memory_; }
    /* The boards as they are now. */
    vm::Machine Now() const { return memory_ ? copy_ : vm::StateFile(path_).machine(); }
    /* Calls @p answer with the board numbered @p id (nullptr when it is
     * gone); when it returns true, the board's new state is kept (in the
     * file: before this returns). */
    template <class Answer> void With(unsigned id, Answer &&answer)
    {
        if (memory_) {
            (void)answer(copy_.Find(id));
            return;
        }
        vm::StateFile file(path_);
        if (answer(file.machine().Find(id)))
            (void)file.Save();
    }

private:
    std::string path_;
    bool memory_;
    vm::Machine copy_;
};

/* Make the devices follow the boards: one per plugged module, made anew when
 * the module was plugged in anew. False when a device cannot be created. */
bool Follow(const Boards &boards, std::vector<std::unique_ptr<Device>> &devices)
{
    vm::Machine machine = boards.Now();
    std::erase_if(devices, [&](const std::unique_ptr<Device> &d) {
        const vm::Module *m = machine.Find(d->id());
        /* Another kind or product string is another device. */
        return m == nullptr || !m->state.plugged || m->state.generation != d->generation() ||
               m->state.kind != d->kind() || ProductOf(m->state) != d->product();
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

/* --like-hardware: take what the real HID relay boards take. */
bool g_like_hardware = false;

/* A get-report or set-report request of the kernel to a HID relay board,
 * answered from the boards' state. Returns false for a request no correct
 * program makes. */
bool ServeFeature(Boards &boards, Device &device, const uhid_event &ev)
{
    const bool get = ev.type == UHID_GET_REPORT;
    const std::uint8_t rtype = get ? ev.u.get_report.rtype : ev.u.set_report.rtype;
    const std::uint8_t rnum = get ? ev.u.get_report.rnum : ev.u.set_report.rnum;
    const std::size_t size = get ? VM_FEATURE_SIZE : ev.u.set_report.size;
    /* Another report ID: the data bytes alone (as usbhid hands a real board's reply over). */
    const bool bare = get && rnum != 0 && g_like_hardware;
    bool good = device.kind() == VM_KIND_HID_RELAY && rtype == UHID_FEATURE_REPORT && (rnum == 0 || bare) &&
                size == VM_FEATURE_SIZE && (get || ev.u.set_report.data[0] == 0);
    uhid_event reply{};
    reply.type = get ? UHID_GET_REPORT_REPLY : UHID_SET_REPORT_REPLY;
    reply.u.get_report_reply.id = get ? ev.u.get_report.id : ev.u.set_report.id;
    vm_feature_result result = VM_FEATURE_REFUSED;
    if (good) {
        bool gone = false;
        boards.With(device.id(), [&](vm::Module *m) {
            if (m == nullptr) {
                gone = true;
                return false;
            }
            if (get) {
                unsigned char report[VM_FEATURE_SIZE] = {0};
                result = vm_feature_get(&m->state, report, sizeof report);
                const std::size_t skip = bare ? 1 : 0;
                std::memcpy(reply.u.get_report_reply.data, report + skip, sizeof report - skip);
                reply.u.get_report_reply.size = sizeof report - skip;
            } else {
                result = vm_feature_set(&m->state, ev.u.set_report.data, size);
            }
            return true;
        });
        if (gone)
            return true; /* its device goes too */
        good = result != VM_FEATURE_REFUSED;
    }
    if (!good)
        std::fprintf(stderr, "purlane-uhid-module: bad %s-feature request to %s: type %u, report ID %u, %zu bytes\n",
                     get ? "get" : "set", vm::DevicePath(device.id()).c_str(), static_cast<unsigned>(rtype),
                     static_cast<unsigned>(rnum), size);
    if (result == VM_FEATURE_SILENT)
        return true;
    /* get_report_reply and set_report_reply start alike: id, then err. */
    reply.u.get_report_reply.err = result == VM_FEATURE_OK ? 0 : EIO;
    if (!Send(device.fd(), reply))
        std::fprintf(stderr, "purlane-uhid-module: reply lost: %s\n", std::strerror(errno));
    return good;
}

/* One event of @p device: an output report or a feature request is
 * answered. Returns false for a report no correct program sends. */
bool Serve(Boards &boards, Device &device)
{
    uhid_event ev{};
    const ssize_t n = ::read(device.fd(), &ev, sizeof ev);
    if (n <= 0)
        return true;
    if (ev.type == UHID_GET_REPORT || ev.type == UHID_SET_REPORT)
        return ServeFeature(boards, device, ev);
    if (ev.type != UHID_OUTPUT)
        return true;
    if (g_like_hardware && device.kind() == VM_KIND_HID_RELAY && ev.u.output.size == VM_FEATURE_SIZE &&
        ev.u.output.data[0] == 0) {
        vm_feature_result result = VM_FEATURE_REFUSED;
        boards.With(device.id(), [&](vm::Module *m) {
            if (m != nullptr)
                result = vm_feature_set(&m->state, ev.u.output.data, VM_FEATURE_SIZE);
            return m != nullptr;
        });
        if (result == VM_FEATURE_REFUSED)
            std::fprintf(stderr, "purlane-uhid-module: refused output report to %s\n",
                         vm::DevicePath(device.id()).c_str());
        return result != VM_FEATURE_REFUSED;
    }
    if (device.kind() != VM_KIND_PURLANE || ev.u.output.size != VM_REPORT_SIZE || ev.u.output.data[0] != 0) {
        std::fprintf(stderr, "purlane-uhid-module: bad output report to %s: %u bytes, first byte %u\n",
                     vm::DevicePath(device.id()).c_str(), static_cast<unsigned>(ev.u.output.size),
                     static_cast<unsigned>(ev.u.output.data[0]));
        return false;
    }
    vm::Report reply{};
    bool answered = false, late = false;
    boards.With(device.id(), [&](vm::Module *m) {
        answered = m != nullptr && vm_module_answer(&m->state, ev.u.output.data, reply.data());
        late = answered && m->state.fault == VM_FAULT_LATE;
        return answered;
    });
    if (!answered)
        return true; /* gone, or silent */
    if (late)
        device.Later(reply);
    else
        device.Input(reply);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    bool memory = false;
    int arg = 1;
    for (; arg < argc - 1; arg++) {
        if (std::strcmp(argv[arg], "--memory") == 0)
            memory = true;
        else if (std::strcmp(argv[arg], "--like-hardware") == 0)
            g_like_hardware = true;
        else
            break;
    }
    if (arg != argc - 1 || argv[arg][0] == '-') {
        std::fprintf(stderr, "usage: purlane-uhid-module [--memory] [--like-hardware] STATE-FILE\n");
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

    Boards boards(state, memory);
    std::vector<std::unique_ptr<Device>> devices;
    if (!Follow(boards, devices))
        return 1;
    unsigned bad = 0;
    while (!g_stop) {
        if (!boards.memory() && !Follow(boards, devices))
            return 1;
        for (auto &d : devices)
            d->SendDue();

        std::vector<pollfd> polls;
        for (const auto &d : devices)
            polls.push_back(pollfd{d->fd(), POLLIN, 0});
        if (polls.empty()) {
            vm::SleepMs(kPollMs);
            continue;
        }
        if (::poll(polls.data(), polls.size(), kPollMs) <= 0)
            continue;
        for (std::size_t i = 0; i < polls.size(); i++)
            if ((polls[i].revents & POLLIN) && !Serve(boards, *devices[i]))
                bad++;
    }
    return bad ? 3 : 0;
}
