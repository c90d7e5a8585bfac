#!/usr/bin/env python3
"""Session benchmark: VelmoraMCP (with the stand-in owner) beside a reference server written
with the official TypeScript SDK, driven through the same session shape.

Prints, for both: time from start to the first reply, median and 99th-percentile round trips
of tools/list and tools/call, peak memory, CPU seconds of the session, idle CPU while
connected, and the ratios ours/reference. Then the median relayed call through VelmoraMCP to a
stand-in owner whose executable is 100 MiB.
"""

import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
ROUNDS = int(os.environ.get("SESSION_ROUNDS", "200"))
IDLE_SECONDS = float(os.environ.get("IDLE_SECONDS", "3"))
# The gate allows 128 lines a second; keep well below it.
PACE = 0.012
TICKS = os.sysconf("SC_CLK_TCK")
LARGE_OWNER_MIB = 100
LARGE_OWNER_CALLS = int(os.environ.get("LARGE_OWNER_CALLS", "40"))


class Session:
    def __init__(self, command, env):
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env, bufsize=0)
        self.next_id = 1
        self.buffer = b""

    def request(self, method, params=None):
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.next_id += 1
        sent = time.monotonic()
        self.process.stdin.write(json.dumps(message).encode() + b"\n")
        reply = self.read_line()
        return reply, time.monotonic() - sent

    def notify(self, method):
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "method": method}).encode() + b"\n")

    def read_line(self):
        while b"\n" not in self.buffer:
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError("server closed its output")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def cpu_seconds(self):
        # All threads, ended ones included, in clock ticks.
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def live_cpu_seconds(self):
        # Nanoseconds on the CPU of the live threads: fine enough for a few idle seconds.
        total = 0
        task = f"/proc/{self.process.pid}/task"
        for tid in os.listdir(task):
            try:
                with open(f"{task}/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                pass
        return total / 1e9

    def peak_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def drive(command, env):
    session = Session(command, env)
    init, _ = session.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                             "clientInfo": {"name": "bench", "version": "1"}})
    first_reply = time.monotonic() - session.started
    assert "result" in init, init
    session.notify("notifications/initialized")
    figures = {"start": first_reply}
    for label, method, params in (
            ("tools/list", "tools/list", None),
            ("tools/call", "tools/call", {"name": "velmora_capabilities_get", "arguments": {}})):
        times = []
        for _ in range(ROUNDS):
            reply, elapsed = session.request(method, params)
            assert "result" in reply, reply
            if label == "tools/call":
                assert reply["result"]["isError"] is False, reply
            times.append(elapsed)
            time.sleep(max(0.0, PACE - elapsed))
        figures[label] = (statistics.median(times), percentile(times, 0.99))
    busy = session.live_cpu_seconds()
    time.sleep(IDLE_SECONDS)
    figures["idle"] = (session.live_cpu_seconds() - busy) / IDLE_SECONDS
    figures["cpu"] = session.cpu_seconds()
    figures["peak"] = session.peak_kib()
    session.close()
    return figures


def velmora_bundle(name="bench-session", owner_padding=0):
    base = os.path.join(BUILD, name)
    shutil.rmtree(base, ignore_errors=True)
    contents = os.path.join(base, "Velmora.app", "Contents")
    os.makedirs(os.path.join(contents, "MacOS"))
    os.makedirs(os.path.join(contents, "Helpers"))
    shutil.copy2(os.path.join(BUILD, "tests", "VelmoraStandIn"), os.path.join(contents, "MacOS", "Velmora"))
    shutil.copy2(os.path.join(BUILD, "bin", "VelmoraMCP"), os.path.join(contents, "Helpers", "VelmoraMCP"))
    if owner_padding:
        # Bytes after the program's own still run, and the peer check covers them all.
        with open(os.path.join(contents, "MacOS", "Velmora"), "ab") as f:
            f.truncate(f.seek(0, os.SEEK_END) + owner_padding)
    home = os.path.join(base, "home")
    os.makedirs(home)
    return contents, home


def start_owner(contents, env):
    owner = subprocess.Popen([os.path.join(contents, "MacOS", "Velmora"), "--owner"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if owner.stdout.readline().strip() != b"ready":
        owner.kill()
        owner.wait()
        sys.exit("the stand-in owner did not start")
    return owner


def large_owner_relay(contents, home):
    """Median of relayed calls after the first, with an owner image of LARGE_OWNER_MIB."""
    image = os.path.join(contents, "MacOS", "Velmora")
    # A status is trusted only once its change time is a few seconds old.
    while os.stat(image).st_ctime_ns // 10**9 >= int(time.time()) - 3:
        time.sleep(0.25)
    env = dict(os.environ, HOME=home)
    owner = start_owner(contents, env)
    try:
        session = Session([os.path.join(contents, "Helpers", "VelmoraMCP")], env)
        session.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                       "clientInfo": {"name": "bench", "version": "1"}})
        session.notify("notifications/initialized")
        times = []
        for _ in range(LARGE_OWNER_CALLS + 1):
            reply, elapsed = session.request(
                "tools/call", {"name": "velmora_capabilities_get", "arguments": {}})
            assert reply["result"]["isError"] is False, reply
            times.append(elapsed)
            time.sleep(max(0.0, PACE - elapsed))
        session.close()
    finally:
        owner.send_signal(signal.SIGTERM)
        owner.wait()
    return times[0], statistics.median(times[1:])


def main():
    contents, home = velmora_bundle()
    large_contents, large_home = velmora_bundle("bench-big", LARGE_OWNER_MIB << 20)
    env = dict(os.environ, HOME=home)
    owner = start_owner(contents, env)
    try:
        ours = drive([os.path.join(contents, "Helpers", "VelmoraMCP")], env)
    finally:
        owner.send_signal(signal.SIGTERM)
        owner.wait()
    reference_dir = os.path.join(ROOT, "bench", "reference")
    theirs = drive(["node", os.path.join(reference_dir, "server.mjs")], dict(os.environ))
    large_first, large_median = large_owner_relay(large_contents, large_home)

    print(f"session benchmark on {os.cpu_count()} cores, {ROUNDS} round trips of each kind")
    print(f"{'figure':28} {'VelmoraMCP':>14} {'reference':>14} {'ratio':>8}")

    def row(name, a, b, unit, scale=1.0):
        ratio = a / b if b else float("nan")
        print(f"{name:28} {a * scale:>12.3f}{unit} {b * scale:>12.3f}{unit} {ratio:>8.3f}")

    row("start to first reply", ours["start"], theirs["start"], "ms", 1000)
    for label in ("tools/list", "tools/call"):
        row(f"{label} median", ours[label][0], theirs[label][0], "ms", 1000)
        row(f"{label} p99", ours[label][1], theirs[label][1], "ms", 1000)
    row("peak memory", ours["peak"], theirs["peak"], "MiB", 1 / 1024)
    row("CPU of the session", ours["cpu"], theirs["cpu"], "s ")
    row("idle CPU while connected", ours["idle"], theirs["idle"], "% ", 100)
    print("goals: start <= 0.05 of the reference, peak memory <= 0.1 of it, round trips within "
          "20 ms, idle CPU <= 0.5% of one core")
    print(f"relay with a {LARGE_OWNER_MIB} MiB owner image, {LARGE_OWNER_CALLS} tools/call after "
          f"the first: median {large_median * 1000:.3f}ms (first {large_first * 1000:.3f}ms); "
          "goal: median at or below 25 ms")


if __name__ == "__main__":
    main()
