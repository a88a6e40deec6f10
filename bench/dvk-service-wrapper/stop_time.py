#!/usr/bin/env python3
"""How long the service wrapper's stop takes on a busy machine.

The wrapped command ignores Ctrl+C, so that the stop runs into the shutdown
timeout (1 s), and a process it started with setsid holds its output, so that
the end looks for the processes outside the command's group. The time from
SIGTERM to the service's STATUS=stopped is taken on the machine as it is (the
baseline of the same run), with 500,000 descriptor links held by other
processes, and with 2,000 idle processes; each is printed against the
baseline.

    bench/dvk-service-wrapper/stop_time.py [--build build/release] [--rounds 5]
"""

import argparse
import os
import signal
import socket
import statistics
import subprocess
import tempfile
import time

HOLDER = "setsid sh -c 'echo $$ > LEFT; exec sleep 100' & "
COMMAND = HOLDER + "trap '' INT; echo ready > READY; while :; do sleep 0.2; done"
TIMEOUT_S = 1


def read(path):
    try:
        with open(path) as file:
            return file.read()
    except FileNotFoundError:
        return ""


def wait_for_line(path, patience_s=10):
    until = time.monotonic() + patience_s
    while time.monotonic() < until:
        if read(path).endswith("\n"):
            return
        time.sleep(0.01)
    raise RuntimeError(f"{path} was not written")


def stop_once(wrapper):
    """Seconds from SIGTERM to STATUS=stopped."""
    with tempfile.TemporaryDirectory() as folder:
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(os.path.join(folder, "notify"))
        notify.settimeout(30)
        left = os.path.join(folder, "left")
        ready = os.path.join(folder, "ready")
        command = COMMAND.replace("LEFT", left).replace("READY", ready)
        service = subprocess.Popen(
            [wrapper, "--log-dir", os.path.join(folder, "logs"), "service", "-s", "svc",
             "--shutdown-timeout", str(TIMEOUT_S), "sh", "-c", command],
            env=dict(os.environ, NOTIFY_SOCKET=os.path.join(folder, "notify")),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not notify.recv(4096).startswith(b"READY=1"):
                raise RuntimeError("the service did not report READY=1")
            wait_for_line(ready)
            wait_for_line(left)
            sent = time.monotonic()
            service.send_signal(signal.SIGTERM)
            while not notify.recv(4096).startswith(b"STATUS=stopped"):
                pass
            return time.monotonic() - sent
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
    """2,000 processes that only sleep."""

    def __init__(self):
        self.processes = [subprocess.Popen(["sleep", "1000"]) for _ in range(2000)]

    def close(self):
        for process in self.processes:
            process.kill()
        for process in self.processes:
            process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release",
                        help="the build folder (default: build/release)")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    wrapper = os.path.join(args.build, "dvk-service-wrapper", "dvk-service-wrapper")
    helper = os.path.join(args.build, "dvk-service-wrapper", "wrapper-helper")
    machines = [("as it is", None), ("500,000 descriptor links", lambda: Descriptors(helper)),
                ("2,000 idle processes", IdleProcesses)]
    times = {name: [] for name, _ in machines}
    # Rounds alternate between the machines, so that a change of the load
    # around us falls on all of them.
    for _ in range(args.rounds):
        for name, load in machines:
            extra = load() if load else None
            try:
                times[name].append(stop_once(wrapper))
            finally:
                if extra:
                    extra.close()
    baseline = statistics.median(times[machines[0][0]])
    for name, _ in machines:
        median = statistics.median(times[name])
        print(f"{name}: median {median:.3f} s ({' '.join(f'{t:.3f}' for t in times[name])}), "
              f"ratio to the machine as it is {median / baseline:.2f}", flush=True)


if __name__ == "__main__":
    main()
