"""summary.py RESULTS-DIR: the Markdown tables of a cold-start run (in-guest.sh)
from its raw figures: medians, and ours / peer for each row."""
import os
import re
import statistics
import sys

res = sys.argv[1]


def values(name):
    path = os.path.join(res, name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [float(line) for line in f if line.strip()]


def median(name):
    v = values(name)
    return statistics.median(v) if v else None


def hid_raw(what):
    """ms per call of that hid_raw bench line, in microseconds."""
    try:
        with open(os.path.join(res, "hid_raw")) as f:
            for line in f:
                m = re.match(r"bench, (.*): ([0-9.]+) ms per call", line.strip())
                if m and m.group(1) == what:
                    return float(m.group(2)) * 1000
    except OSError:
        pass
    return None


def show(us):
    if us is None:
        return "—"
    return f"{us / 1000:.1f} ms" if us >= 10000 else f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.0f} µs"


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "—"


rows = [
    ("switch one relay, one process: `usbrelay BNCH1_1=1` vs `purlane on 1`", "switch"),
    ("the same with `--serial`", "switch-serial"),
    ("read state, one process: `usbrelay` vs `purlane status`", "read"),
    ("start-up alone: `usbrelay -V` vs `purlane --help`", "startup"),
    ("Python, fresh process: import, find, switch once", "py-switch"),
    ("Python, import alone", "py-import"),
]
print("| what | peer median | ours median | ours / peer | ours on the peer's board | that / peer |")
print("|---|---|---|---|---|---|")
for label, key in rows:
    p, o, t = median(f"{key}.peer"), median(f"{key}.ours"), median(f"{key}.third")
    print(f"| {label} | {show(p)} | {show(o)} | {ratio(o, p)} | {show(t)} | {ratio(t, p)} |")
c_ours, c_third = hid_raw("module prl_set_relay"), hid_raw("hid-relay prl_set_relay")
print(f"| C loop, per switch, one process (mean; the peer's C library has no header: no row) | — | {show(c_ours)} | — | {show(c_third)} | — |")
p, o, t = median("py-loop.peer"), median("py-loop.ours"), median("py-loop.third")
print(f"| Python loop, per switch (median of the rounds' means) | {show(p)} | {show(o)} | {ratio(o, p)} | {show(t)} | {ratio(t, p)} |")
p, o = median("mqtt.peer"), median("mqtt.ours")
print(f"| MQTT command to state message: usbrelayd vs purlaned | {show(p)} | {show(o)} | {ratio(o, p)} | — | — |")
print()
print("| floor | median |")
print("|---|---|")
for label, key in (("`/bin/true` (peer's side)", "true.peer"), ("`/bin/true` (our side)", "true.ours"),
                   ("`python3 -c pass` (peer's side)", "python-pass.peer"),
                   ("`python3 -c pass` (our side)", "python-pass.ours")):
    print(f"| {label} | {show(median(key))} |")
for label, what in (("raw hidraw exchange, our module (65-byte write + read), mean",
                     "module floor (65-byte write + read, hidraw)"),
                    ("raw hidraw exchange, the peer's board (set-feature + get-feature), mean",
                     "hid-relay floor (set-feature + get-feature, hidraw)"),
                    ("raw get-feature alone, the peer's board, mean", "hid-relay floor, get-feature alone (hidraw)")):
    print(f"| {label} | {show(hid_raw(what))} |")


def strace(name):
    """(openat calls, all calls) of an strace -c -f summary."""
    openat = total = None
    try:
        with open(os.path.join(res, name)) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 5 and fields[-1] == "openat":
                    openat = int(fields[3])
                elif len(fields) >= 4 and fields[-1] == "total":
                    total = int(fields[3])
    except OSError:
        pass
    return openat, total


print()
print("| system calls (`strace -c -f`) | openat | all |")
print("|---|---|---|")
for label, name in (("`usbrelay BNCH1_1=1`", "strace.peer"), ("`purlane on 1` (our module)", "strace.ours"),
                    ("`purlane on 2` (the peer's board)", "strace.third")):
    o, t = strace(name)
    print(f"| {label} | {o if o is not None else '—'} | {t if t is not None else '—'} |")


def importtime(name):
    """[(cumulative µs, module)] of a python3 -X importtime log, top level first."""
    out = []
    try:
        with open(os.path.join(res, name)) as f:
            for line in f:
                m = re.match(r"import time:\s+(\d+) \|\s+(\d+) \| (.*)$", line.rstrip())
                if m:
                    out.append((int(m.group(2)), m.group(3)))
    except OSError:
        pass
    return out


ours = importtime("importtime.ours")
peer = importtime("importtime.peer")
base = importtime("importtime.pass")


def top(entries, name):
    """The cumulative µs of the top-level import of @p name."""
    return next((c for c, n in entries if n == name), None)


def ms(us):
    return "—" if us is None else f"{us / 1000:.1f} ms"


print()
print(f"`python3 -X importtime` (one run each): the interpreter's own start-up imports "
      f"{ms(sum(c for c, n in base if not n.startswith(' ')))}; `import usbrelay_py` "
      f"{ms(top(peer, 'usbrelay_py'))}; `import purlane` {ms(top(ours, 'purlane'))}. "
      f"Top entries of `import purlane` by cumulative time:")
print()
print("| cumulative | module |")
print("|---|---|")
start = {n for _c, n in base}
for c, n in sorted((e for e in ours if e[1] not in start), reverse=True)[:10]:
    print(f"| {c / 1000:.1f} ms | `{n.rstrip()}` |")

switch = importtime("importtime.ours-switch")
if switch:
    print()
    print("Imports of the fresh Python switch (`import purlane; m = purlane.open(); m.relay(1).on()`) "
          "beyond the interpreter's own, by cumulative time:")
    print()
    print("| cumulative | module |")
    print("|---|---|")
    for c, n in sorted((e for e in switch if e[1] not in start), reverse=True)[:10]:
        print(f"| {c / 1000:.1f} ms | `{n.rstrip()}` |")
