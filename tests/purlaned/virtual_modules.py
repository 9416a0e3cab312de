"""Virtual modules in one state file, seen and changed with purlane-vm: the
fixture the purlaned end-to-end tests share."""
import os
import subprocess


class Modules:
    """Modules with the given serial numbers, the first one's made from the
    out-of-the-box module. @p vm is purlane-vm; @p bound limits each run."""

    def __init__(self, vm, bound, folder, serials, name="modules.txt"):
        self.vm_tool = vm
        self.bound = bound
        self.serials = list(serials)
        self.path = os.path.join(folder, name)
        self.counts = {s: 2 for s in self.serials}  # serial -> relay count
        self.vm(None, "set", "serial", serials[0])
        for s in serials[1:]:
            self.vm(None, "add", s)

    def add_board(self, serial, kind, relays):
        """Add a board of another kind ("hid-relay") with @p relays relays;
        False when this purlane-vm cannot simulate that kind."""
        cmd = [self.vm_tool, "--file", self.path, "add", serial, kind, str(relays)]
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=self.bound * 2)
        if p.returncode != 0:
            return False
        self.serials.append(serial)
        self.counts[serial] = relays
        return True

    def vm(self, serial, *args):
        cmd = [self.vm_tool, "--file", self.path] + (["--serial", serial] if serial else []) + list(args)
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=self.bound * 2)
        assert p.returncode == 0, "%s: %s" % (cmd, p.stderr)
        return p.stdout

    def relay(self, serial, n):
        """"0" or "1": relay @p n of the module with @p serial."""
        out = self.vm(serial, "show")
        return dict(l.split("=", 1) for l in out.splitlines() if "=" in l)["relay%d" % n]

    def relays(self):
        """{(serial, n): "0"|"1"} for every relay of every module."""
        out = {}
        for s in self.serials:
            shown = dict(l.split("=", 1) for l in self.vm(s, "show").splitlines() if "=" in l)
            out.update({(s, n): shown["relay%d" % n] for n in range(1, self.counts[s] + 1)})
        return out
