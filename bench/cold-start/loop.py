"""loop.py peer|ours SERIAL COUNT [RELAY]: switch relay 1 (or RELAY; ours
only) of the board with that
serial number COUNT times (on, off, ...) in this one process, through the
peer's Python module (usbrelay_py) or ours (purlane), and print the mean
microseconds per switch. Our package raises on any failure; the peer's call
returns no status to check (it gave 8 on its board, switched or not), so its
board's relay mask is read back at the end (board_details) and must show the
last switch: on, as for ours, which the caller reads back."""
import sys
import time

which, serial, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
number = int(sys.argv[4]) if len(sys.argv) > 4 else 1
if which == "peer":
    import usbrelay_py

    usbrelay_py.board_count()  # finds the boards, as a caller must first
    usbrelay_py.board_details()

    def switch(on):
        usbrelay_py.board_control(serial, 1, 1 if on else 0)
else:
    import purlane

    module = purlane.open(serial=serial)
    relay = module.relay(number)

    def switch(on):
        if on:
            relay.on()
        else:
            relay.off()

switch(False)
start = time.perf_counter()
for i in range(count):
    switch(i % 2 == 0)
took = time.perf_counter() - start
switch(True)
if which == "peer":
    masks = [b[2] for b in usbrelay_py.board_details() if b[0] == serial]
    if len(masks) != 1 or not masks[0] & 1:
        sys.exit(f"relay 1 of {serial} is not on after the loop: {usbrelay_py.board_details()}")
print(f"{took / count * 1e6:.1f}")
