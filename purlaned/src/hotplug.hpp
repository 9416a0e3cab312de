// hotplug.hpp - udev events for HID raw devices, so that a module plugged
// in or pulled out is noticed at once rather than at the next poll.
#ifndef PURLANED_HOTPLUG_HPP
#define PURLANED_HOTPLUG_HPP

#include <memory>
#include <string>

struct udev;
struct udev_monitor;

namespace purlaned {

class HotplugMonitor {
public:
    // Nullptr with @p why set when no monitor can be had (no netlink, ...).
    static std::unique_ptr<HotplugMonitor> Open(std::string &why);

    // Readable when events wait.
    int Fd() const;

    // Read every waiting event; true when a hidraw device came or went.
    bool Drain();

private:
    struct UdevUnref {
        void operator()(udev *u) const;
    };
    struct MonitorUnref {
        void operator()(udev_monitor *m) const;
    };
    std::unique_ptr<udev, UdevUnref> udev_;
    std::unique_ptr<udev_monitor, MonitorUnref> monitor_;
};

} // namespace purlaned

#endif
