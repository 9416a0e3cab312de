"""mqtt_latency.py PORT COUNT OUT-DIR NAME CMD-TOPIC STATE-TOPIC [NAME CMD STATE]...

For each daemon (NAME, its command topic and its relay's state topic) on the
broker at 127.0.0.1:PORT: waits (at most 60 s) until the daemon answers
commands: publishes OFF every half second until OFF comes back on the state
topic (a daemon may publish states before it has subscribed to its commands;
the relays are on when this starts, so only a command brings OFF back). Then
COUNT times, the daemons taking turns, publishes the
opposite of the last state (ON/OFF) on the command topic and takes the time
until that state arrives on the state topic (at most 5 s, else the run fails).
Writes the microseconds to OUT-DIR/mqtt.NAME, one a line. Exit status: 0, or
1 when a daemon never published or missed a state."""
import queue
import sys
import time

import paho.mqtt.client as mqtt

port, count, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
daemons = [tuple(sys.argv[i:i + 3]) for i in range(4, len(sys.argv), 3)]
states = {d[2]: queue.Queue() for d in daemons}


def on_message(_client, _userdata, msg):
    if msg.topic in states:
        states[msg.topic].put((time.perf_counter(), msg.payload.decode(errors="replace")))


client = mqtt.Client()
client.on_message = on_message
client.connect("127.0.0.1", port)
for _name, _cmd, state in daemons:
    client.subscribe(state, qos=0)
client.loop_start()

last = {}
for name, cmd, state in daemons:
    deadline = time.perf_counter() + 60
    while name not in last:
        if time.perf_counter() > deadline:
            sys.exit(f"{name} did not answer OFF on {cmd} within 60 s")
        client.publish(cmd, "OFF", qos=0)
        try:
            while True:
                if states[state].get(timeout=0.5)[1] == "OFF":
                    last[name] = "OFF"
                    break
        except queue.Empty:
            pass
times = {name: [] for name, _c, _s in daemons}
for _ in range(count):
    for name, cmd, state in daemons:
        want = "OFF" if last[name] == "ON" else "ON"
        q = states[state]
        while not q.empty():  # a poll's report before this command is no answer to it
            q.get_nowait()
        sent = time.perf_counter()
        client.publish(cmd, want, qos=0)
        deadline = sent + 5
        while True:
            try:
                got, payload = q.get(timeout=max(0.0, deadline - time.perf_counter()))
            except queue.Empty:
                sys.exit(f"{name}: no {want} on {state} within 5 s of the command")
            if payload == want:
                break
        times[name].append((got - sent) * 1e6)
        last[name] = want
client.loop_stop()
for name, values in times.items():
    with open(f"{out}/mqtt.{name}", "w") as f:
        f.write("".join(f"{v:.0f}\n" for v in values))
