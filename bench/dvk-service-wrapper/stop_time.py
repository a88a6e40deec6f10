#!/usr/bin/env python3
"""How long the service wrapper's stop and its notice of a command's end take on a busy machine.

A process that the wrapped command started with setsid holds its output, so
that the end looks for the processes outside the command's group. Two kinds
of end are timed:

- a stop: the command ignores Ctrl+C, so that the stop runs into the
  shutdown timeout (1 s); the time from SIGTERM to the service's
  STATUS=stopped;
- the command's own end (exit 3) while the holder runs on: the time from the
  command's last line before its exit to the service's STOPPING=1, its look
  at the command's process group once a second included.

Each is taken on the machine as it is (the baseline of the same run), with
500,000 descriptor links held by other processes, and with 10,000 idle
processes (started before the service, as a busy host's are); the stop's
median is printed against the baseline, and each machine says in how many
rounds the warnings named the holder.

    bench/dvk-service-wrapper/stop_time.py [--build build/release] [--rounds 5]
"""

import argparse
import glob
import os
import signal
import socket
import statistics
import subprocess
import tempfile
import time

HOLDER = "setsid sh -c 'echo $$ > LEFT; exec sleep 100' & "
STOPPED = HOLDER + "trap '' INT; echo ready > READY; while :; do sleep 0.2; done"
ENDS = HOLDER + "echo hello; echo ready > READY; exit 3"
TIMEOUT_S = 1
# How long a report may take before the end counts as not noticed.
PATIENCE_S = 15


def read(path):
    try:
        with open(path, errors="replace") as file:
            return file.read()
    except FileNotFoundError:
        return ""


def wait_for_line(path, patience_s=10):
    until = time.monotonic() + patience_s
    while time.monotonic() < until:
        if read(path).endswith("\n"):
            return time.monotonic()
        time.sleep(0.002)
    raise RuntimeError(f"{path} was not written")


def receive_until(notify, prefix):
    while True:
        if notify.recv(4096).startswith(prefix):
            return time.monotonic()


def run_once(wrapper, script, stop):
    """Seconds until the end was seen, and whether the warning named the holder."""
    with tempfile.TemporaryDirectory() as folder:
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(os.path.join(folder, "notify"))
        notify.settimeout(PATIENCE_S)
        left = os.path.join(folder, "left")
        ready = os.path.join(folder, "ready")
        logs = os.path.join(folder, "logs")
        command = script.replace("LEFT", left).replace("READY", ready)
        service = subprocess.Popen(
            [wrapper, "--log-dir", logs, "service", "-s", "svc",
             "--shutdown-timeout", str(TIMEOUT_S), "sh", "-c", command],
            env=dict(os.environ, NOTIFY_SOCKET=os.path.join(folder, "notify")),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not notify.recv(4096).startswith(b"READY=1"):
                raise RuntimeError("the service did not report READY=1")
            started = wait_for_line(ready)
            wait_for_line(left)
            if stop:
                started = time.monotonic()
                service.send_signal(signal.SIGTERM)
                seen = receive_until(notify, b"STATUS=stopped")
            else:
                try:
                    seen = receive_until(notify, b"STOPPING=1")
                except socket.timeout:
                    # Not noticed: the holder's end ends the service.
                    os.killpg(int(read(left)), signal.SIGKILL)
                    seen = None
                receive_until(notify, b"STATUS=stopped")
            service.wait(30)
            holder = read(left).strip()
            log = "".join(read(path) for path in sorted(glob.glob(os.path.join(logs, "*.log"))))
            took = None if seen is None else seen - started
            return took, f'holders="{holder} (sleep)"' in log
        finally:
            try:
                os.killpg(int(read(left)), signal.SIGKILL)
            except (ValueError, ProcessLookupError):
                pass
            service.kill()
            service.wait()
            notify.close()


class Descriptors:
    """500,000 descriptor links in other processes, as busy servers hold them."""

    def __init__(self, helper):
        self.process = subprocess.Popen([helper, "descriptors", "500000"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.process.stdout.readline()

    def close(self):
        self.process.stdin.close()
        self.process.wait()


class IdleProcesses:
    """10,000 processes that only wait."""

    def __init__(self, helper):
        self.process = subprocess.Popen([helper, "idle", "10000"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        started = int(self.process.stdout.readline().split()[1])
        if started < 10000:
            self.close()
            raise RuntimeError(f"the system's limits let only {started} idle processes start")

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release",
                        help="the build folder (default: build/release)")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    wrapper = os.path.join(args.build, "dvk-service-wrapper", "dvk-service-wrapper")
    helper = os.path.join(args.build, "dvk-service-wrapper", "wrapper-helper")
    machines = [("as it is", None), ("500,000 descriptor links", lambda: Descriptors(helper)),
                ("10,000 idle processes", lambda: IdleProcesses(helper))]
    stops = {name: [] for name, _ in machines}
    ends = {name: [] for name, _ in machines}
    named = {name: 0 for name, _ in machines}
    # Rounds alternate between the machines, so that a change of the load
    # around us falls on all of them.
    for _ in range(args.rounds):
        for name, load in machines:
            extra = load() if load else None
            try:
                for script, stop, times in ((STOPPED, True, stops), (ENDS, False, ends)):
                    took, holder_named = run_once(wrapper, script, stop)
                    times[name].append(took)
                    named[name] += holder_named
            finally:
                if extra:
                    extra.close()
    baseline = statistics.median(stops[machines[0][0]])
    for name, _ in machines:
        median = statistics.median(stops[name])
        noticed = [t for t in ends[name] if t is not None]
        end = (f"median {statistics.median(noticed):.3f} s, at most {max(noticed):.3f} s"
               if noticed else "never")
        missed = len(ends[name]) - len(noticed)
        print(f"{name}: stop median {median:.3f} s ({' '.join(f'{t:.3f}' for t in stops[name])}), "
              f"ratio to the machine as it is {median / baseline:.2f}; own end noticed after "
              f"{end}" + (f", not within {PATIENCE_S} s in {missed}" if missed and noticed else "") +
              f"; holder named in {named[name]} of {2 * args.rounds} runs", flush=True)


if __name__ == "__main__":
    main()
