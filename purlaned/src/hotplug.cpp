#include "hotplug.hpp"

#include <libudev.h>
#include <unistd.h>

#include <cstring>

namespace purlaned {

void HotplugMonitor::UdevUnref::operator()(udev *u) const { udev_unref(u); }
void HotplugMonitor::MonitorUnref::operator()(udev_monitor *m) const { udev_monitor_unref(m); }

std::unique_ptr<HotplugMonitor> HotplugMonitor::Open(std::string &why)
{
    auto self = std::make_unique<HotplugMonitor>();
    self->udev_.reset(udev_new());
    if (!self->udev_) {
        why = "udev_new failed";
        return nullptr;
    }
    // Events from udevd come after its rules ran (the node's permissions
    // are set). Where no udevd runs (a container, a small guest) the
    // kernel's own events are the only ones.
    const char *source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    self->monitor_.reset(udev_monitor_new_from_netlink(self->udev_.get(), source));
    if (!self->monitor_) {
        why = std::string("no udev monitor (") + source + " events)";
        return nullptr;
    }
    if (udev_monitor_filter_add_match_subsystem_devtype(self->monitor_.get(), "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(self->monitor_.get()) < 0) {
        why = std::string("cannot receive ") + source + " events";
        return nullptr;
    }
    return self;
}

int HotplugMonitor::Fd() const { return udev_monitor_get_fd(monitor_.get()); }

bool HotplugMonitor::Drain()
{
    bool relevant = false;
    // The monitor's socket does not block: receive until it is empty.
    struct DeviceUnref {
        void operator()(udev_device *d) const { udev_device_unref(d); }
    };
    for (;;) {
        std::unique_ptr<udev_device, DeviceUnref> d(udev_monitor_receive_device(monitor_.get()));
        if (!d)
            break;
        const char *subsystem = udev_device_get_subsystem(d.get());
        const char *action = udev_device_get_action(d.get());
        if (subsystem && std::strcmp(subsystem, "hidraw") == 0 && action &&
            (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
            relevant = true;
    }
    return relevant;
}

} // namespace purlaned
