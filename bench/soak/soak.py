#!/usr/bin/env python3
"""The gateway for a long time against the Mevra API test double, with faults.

The double serves 10,000 sensors (5 channels each) under one tag; the gateway
(a Release build) publishes them while the double cycles through the faults of
the Mevra server: down, slower than the client's 5-second limit, 5xx, bodies
that are not JSON or cut in the middle, paging that loops or points to another
origin, and tagged objects that change between two tag checks, each phase
followed by a quiet one. Every minute it prints the gateway's resident memory
and open file descriptors, taken at the end of the phase named beside them,
and how many acknowledgement jobs exist by then. At the end: the growth after
the first 10 minutes and after the last acknowledgement job came, which should
stay within a few percent, and the descriptors at the end of the quiet phases
against those at the end of the faults.

    bench/soak/soak.py [--minutes 60] [--sensors 10000] [--phase 60]

A script, not a test: it runs for as long as it is told.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "mevra-opcua-server"))
from gateway_run import REPO, build_program, fixture, free_port, rss_mb  # noqa: E402

NEXT = '; rel="next"'
# Sensors whose tag is taken away in the tag phase, and given back after it.
RETAGGED = 100


def control(port, route, body=None):
    data = json.dumps(body if body is not None else {}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/_control/{route}", data=data,
                                     method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as reply:
        reply.read()


def retag(port, sensors, tags):
    for s in range(min(RETAGGED, sensors)):
        control(port, "object", {"id": str(100000 + s), "tags": tags})


# Each fault: its name and how it starts; every fault ends with the rules
# cleared and the API up.
def faults(port, sensors):
    api = "/api/v2/"
    rule = lambda **effect: lambda: control(port, "rules", effect)  # noqa: E731
    return [
        ("down", lambda: control(port, "down")),
        ("slow", rule(path_prefix=api, delay_ms=5500)),
        ("5xx", rule(path_prefix=api, status=503)),
        ("not JSON", rule(path_prefix=api + "sensors/", body="<html>busy</html>")),
        ("cut", rule(path_prefix=api + "sensors/", cut=True)),
        ("paging loop", rule(path_prefix=api + "experimental/", link=["<{self}>" + NEXT])),
        ("other origin", rule(path_prefix=api + "experimental/", page=1,
                              link=["<http://mevra-alias.invalid/api/v2/experimental/sensors"
                                    "?page=1>" + NEXT])),
        ("tags changed", lambda: retag(port, sensors, [])),
    ]


def end_fault(port, sensors, name):
    control(port, "up")
    control(port, "rules/clear")
    if name == "tags changed":
        retag(port, sensors, ["bench"])


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# The scheduler refuses every acknowledgement job it is told about, each with
# one ERROR line naming the job: the only trace of their creation at the
# soak's log level. Their ids are the sensor's plus ten billion.
ACK_CREATED = "Failed to notify scheduler about job creation"
ACK_JOB = re.compile(r'job_id="Job#(1\d{10})"')


class AckJobs:
    """The acknowledgement jobs the gateway's log shows as created so far."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.ids = set()

    def count(self):
        with open(self.path, "rb") as log:
            log.seek(self.offset)
            chunk = log.read()
        end = chunk.rfind(b"\n") + 1  # a line still being written is read next time
        self.offset += end
        for line in chunk[:end].decode(errors="replace").splitlines():
            if ACK_CREATED in line and (found := ACK_JOB.search(line)):
                self.ids.add(found.group(1))
        return len(self.ids)


def growth(label, settled):
    first, last = settled[0], settled[-1]
    peak = max(s[1] for s in settled)
    print(f"{label}, minute {first[0]} to {last[0]}: resident {first[1]:.1f} -> {last[1]:.1f} MB "
          f"({(last[1] / first[1] - 1) * 100:+.1f} %, peak {peak:.1f}), "
          f"descriptors {first[2]} -> {last[2]} (peak {max(s[2] for s in settled)})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=60, help="length of the run")
    parser.add_argument("--sensors", type=int, default=10000)
    parser.add_argument("--channels", type=int, default=5)
    parser.add_argument("--phase", type=int, default=60, help="seconds of each fault and pause")
    parser.add_argument("--program", help="the gateway to run (default: a Release build)")
    args = parser.parse_args()

    program = Path(args.program) if args.program else build_program()
    work = Path(tempfile.mkdtemp(prefix="gateway-soak-"))
    (work / "fixture.json").write_text(json.dumps(fixture(args.sensors, args.channels)))
    double = subprocess.Popen(["node", str(REPO / "tools/mevra-api-double/server.js"),
                               "--fixture", str(work / "fixture.json"), "--port", "0",
                               "--control-port", "0"],
                              stdout=subprocess.PIPE, text=True)
    ports = json.loads(double.stdout.readline())
    api_port, control_port = ports["http"], ports["control"]
    ua_port = free_port()
    (work / "config.yaml").write_text(
        f"opcua:\n  port: {ua_port}\nlogging:\n  console:\n    level: warn\n"
        f"  global_filter: warn\n"
        f"mevra:\n  address: http://127.0.0.1:{api_port}\n  api_key: test-api-key\n"
        f"  tags: [bench]\n  update_interval: 30\n  tag_check_interval: 60\n")
    log = open(work / "gateway.log", "w")
    gateway = subprocess.Popen([str(program), "--config", str(work / "config.yaml")],
                               stdout=log, stderr=subprocess.STDOUT)
    print(f"gateway pid {gateway.pid}, log {work / 'gateway.log'}", flush=True)
    print(f"{'minute':>6} {'phase ending':14} {'resident MB':>12} {'open fds':>9} "
          f"{'ack jobs':>9}", flush=True)
    ack_jobs = AckJobs(work / "gateway.log")

    cycle = faults(control_port, args.sensors)
    started = time.monotonic()
    samples = []  # (minute, resident MB, open descriptors, phase, acknowledgement jobs)
    fault = None
    phase = 0
    next_phase = started + args.phase
    next_sample = started + 60
    try:
        while time.monotonic() - started < args.minutes * 60:
            if gateway.poll() is not None:
                sys.exit(f"the gateway ended with {gateway.returncode}, see {work / 'gateway.log'}")
            now = time.monotonic()
            # The sample comes before the phase changes, so that with a phase
            # of a minute each one shows the end of the phase beside it: a
            # quiet one whether the fault's traces are gone, a fault its worst.
            if now >= next_sample:
                minute = round((now - started) / 60)
                sample = (minute, rss_mb(gateway.pid), open_fds(gateway.pid), fault or "none",
                          ack_jobs.count())
                samples.append(sample)
                print(f"{minute:6d} {sample[3]:14} {sample[1]:12.1f} {sample[2]:9d} "
                      f"{sample[4]:9d}", flush=True)
                next_sample += 60
            if now >= next_phase:
                if fault is not None:
                    end_fault(control_port, args.sensors, fault)
                    fault = None
                else:
                    fault, start = cycle[phase % len(cycle)]
                    start()
                    phase += 1
                next_phase += args.phase
            time.sleep(max(0.0, min(next_phase, next_sample) - time.monotonic()))
    finally:
        if fault is not None:
            end_fault(control_port, args.sensors, fault)
        gateway.send_signal(signal.SIGINT)
        code = gateway.wait(timeout=60)
        double.terminate()
        double.wait(timeout=30)
        print(f"gateway exit code {code}")

    settled = [s for s in samples if s[0] >= 10]
    if len(settled) >= 2:
        growth("after the first 10 minutes", settled)
    else:
        print("too short a run for the figures after the first 10 minutes")
    # The acknowledgement jobs are created one by one after the start, and
    # memory grows with them: should the last one come after minute 10, the
    # growth counts from there as well.
    complete = next((s[0] for s in samples if s[4] >= args.sensors), None)
    if complete is None:
        print(f"not every sensor's acknowledgement job was created "
              f"({samples[-1][4] if samples else 0} of {args.sensors})")
    elif complete > 10 and len([s for s in samples if s[0] >= complete]) >= 2:
        growth("after every acknowledgement job exists",
               [s for s in samples if s[0] >= complete])
    quiet = [s[2] for s in samples if s[3] == "none"]
    faulty = [s[2] for s in samples if s[3] != "none"]
    if quiet and faulty:
        print(f"descriptors at the end of quiet phases {min(quiet)}..{max(quiet)}, "
              f"at the end of faults {min(faulty)}..{max(faulty)}")


if __name__ == "__main__":
    main()
