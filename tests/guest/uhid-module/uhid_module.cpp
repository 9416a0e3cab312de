/*
 * purlane-uhid-module - the virtual modules presented as real HID devices.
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
 *   purlane-uhid-module STATE-FILE
 * Runs until SIGTERM or SIGINT. Exit status: 0, 3 after a bad output report,
 * 1 when /dev/uhid cannot be used.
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
    if (argc != 2) {
        std::fprintf(stderr, "usage: purlane-uhid-module STATE-FILE\n");
        return 2;
    }
    const std::string state = argv[1];
    {
        Fd probe(::open("/dev/uhid", O_RDWR | O_CLOEXEC));
        if (probe.get() < 0) {
            std::fprintf(stderr, "purlane-uhid-module: /dev/uhid: %s\n", std::strerror(errno));
            return 1;
        }
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);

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
        if (polls.empty()) {
            vm::SleepMs(kPollMs);
            continue;
        }
        if (::poll(polls.data(), polls.size(), kPollMs) <= 0)
            continue;
        for (std::size_t i = 0; i < polls.size(); i++)
            if ((polls[i].revents & POLLIN) && !Serve(state, *devices[i]))
                bad++;
    }
    return bad ? 3 : 0;
}
