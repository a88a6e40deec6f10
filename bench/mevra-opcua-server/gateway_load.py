#!/usr/bin/env python3
"""The gateway under load, against the Mevra API test double in the same run.

The double serves 10,000 sensors with 5 channels each under one tag; the
gateway (a Release build) publishes them with update_interval 30 s. Printed:
the time from the start to the last sensor's first acquisition (its nodes are
created with it) and the gateway's resident memory then, the CPU time per
second of each process as a share of one core over the measuring window, the
resident memory of each at its end, the gateway's figures as ratios of the
double's, and the API requests per second by kind and by the jobs that make
them.

    bench/mevra-opcua-server/gateway_load.py [--duration 300] [--sensors 10000]
        [--program PATH]

--program runs another build of the gateway (an earlier commit's, to compare)
instead of building the Release one.

A script, not a test: it runs for minutes and its figures vary between runs.
"""
import argparse
import collections
import re
import signal
import sys
import tempfile
import time
from pathlib import Path

from gateway_run import (build_program, context_switches, control, cpu_seconds, free_port,
                         gateway_config, rss_mb, start_double, start_gateway, stop)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=int, default=300, help="seconds from the start")
    parser.add_argument("--sensors", type=int, default=10000)
    parser.add_argument("--channels", type=int, default=5)
    parser.add_argument("--program", type=Path, help="this gateway instead of the Release build")
    args = parser.parse_args()

    program = args.program.resolve() if args.program else build_program()
    work = Path(tempfile.mkdtemp(prefix="gateway-load-"))
    double, api_port = start_double(work, args.sensors, args.channels)
    gateway = None
    try:
        started = time.monotonic()
        gateway = start_gateway(program, work, gateway_config(free_port(), api_port))
        # The last node: each sensor's nodes are made with its job's first
        # acquisition, the first read of sensors/<id> by the job.
        acquired = set()
        last_node = None
        last_node_rss = None  # the gateway's resident memory then
        cpu_start = None
        # Requests and the connections they came on, within the window.
        window_requests = 0
        window_connections = set()
        window_kinds = collections.Counter()  # method and path with the ids left out
        last_connection = 0  # the highest connection number seen
        connections_before = None
        while time.monotonic() - started < args.duration:
            if gateway.poll() is not None:
                sys.exit(f"the gateway ended early, see {work / 'gateway.log'}")
            requests = control(api_port, "GET", "requests")
            control(api_port, "POST", "requests/clear")
            for request in requests:
                path = request["path"]
                if path.startswith("/api/v2/sensors/") and path.count("/") == 4:
                    acquired.add(path)
                last_connection = max(last_connection, request["connection"])
                if cpu_start is not None:
                    window_requests += 1
                    window_connections.add(request["connection"])
                    window_kinds[f'{request["method"]} {re.sub(r"/[0-9]+", "/N", path)}'] += 1
            if last_node is None and len(acquired) >= args.sensors:
                last_node = time.monotonic() - started
                last_node_rss = rss_mb(gateway.pid)
            # The window starts one minute in, after the start's own work.
            if cpu_start is None and time.monotonic() - started >= 60:
                connections_before = last_connection
                cpu_start = (time.monotonic(), cpu_seconds(gateway.pid), cpu_seconds(double.pid),
                             context_switches(gateway.pid))
            time.sleep(1)
        window = time.monotonic() - cpu_start[0]
        gateway_cpu = (cpu_seconds(gateway.pid) - cpu_start[1]) / window * 100
        double_cpu = (cpu_seconds(double.pid) - cpu_start[2]) / window * 100
        switches = (context_switches(gateway.pid) - cpu_start[3]) / window
        new_connections = last_connection - connections_before
        gateway_rss, double_rss = rss_mb(gateway.pid), rss_mb(double.pid)
    finally:
        if gateway is not None:
            stop(gateway, signal.SIGINT, 60)
        stop(double, signal.SIGTERM, 30)

    print(f"{args.sensors} sensors x {args.channels} channels, update_interval 30 s, "
          f"{args.duration} s run, CPU over the last {window:.0f} s")
    print(f"last node created after: "
          + (f"{last_node:.1f} s" if last_node is not None else
             f"not within the run ({len(acquired)} of {args.sensors} sensors acquired)"))
    if last_node_rss is not None:
        print(f"gateway resident when the last node was created: {last_node_rss:.1f} MB")
    print(f"{'':10} {'CPU % of one core':>18} {'resident MB':>12}")
    print(f"{'gateway':10} {gateway_cpu:18.2f} {gateway_rss:12.1f}")
    print(f"{'API double':10} {double_cpu:18.2f} {double_rss:12.1f}")
    print(f"{'ratio':10} {gateway_cpu / max(double_cpu, 0.01):18.2f} "
          f"{gateway_rss / max(double_rss, 0.01):12.2f}")
    print(f"gateway thread switches per second: {switches:.0f}")
    print(f"API requests per second: {window_requests / window:.1f} on "
          f"{len(window_connections)} connections ({new_connections / window:.2f} new per second)")
    for kind, count in window_kinds.most_common(6):
        print(f"  {count / window:8.1f}/s {kind}")
    # A sensor job reads its sensor and then that sensor's data at each
    # trigger; the summary jobs read the sensor list pages and every sensor's
    # data. The double sees only paths, so the summary jobs' data reads are
    # those beyond one per sensor read.
    sensor_reads = window_kinds["GET /api/v2/sensors/N"]
    data_reads = window_kinds["GET /api/v2/sensors/N/data"]
    sensor_jobs = sensor_reads + min(sensor_reads, data_reads)
    summary_jobs = max(data_reads - sensor_reads, 0) + window_kinds["GET /api/v2/experimental/sensors"]
    others = window_requests - sensor_jobs - summary_jobs
    print("requests by job:")
    for name, count in (("sensor jobs", sensor_jobs), ("summary jobs", summary_jobs),
                        ("other jobs", others)):
        print(f"  {count / window:8.1f}/s {count / max(window_requests, 1) * 100:5.1f} % {name}")


if __name__ == "__main__":
    main()
