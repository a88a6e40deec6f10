#!/usr/bin/env python3
"""Single large requests of an anonymous client, against the idle gateway of the same run.

The API test double serves --sensors sensors with 5 channels each, named as a
large site names them ("Disk Free C: and D: of the order database cluster node
00042 on db-host-02.example.internal"); the gateway (a Release build)
publishes them on an unencrypted endpoint. Once the last sensor's values are
readable and the memory has settled, the idle resident memory is the
baseline. Then, one after the other, a client sends:

  browse-server  one Browse naming the Server object (a reference for every
                 alarm source) --browse-nodes times, every reference, both
                 directions, following continuation points;
  alarms-whole   one Browse of every alarm condition of the site;
  alarms-split   the same, in Browses of the advertised limit of nodes;
  read-values    one Read of 100,000 values (the site's values over again);
  read-large     one Read naming the largest value of namespace 0, the
                 standard's type dictionary, 100,000 times.

All the while a reader reads the server's CurrentTime every 250 ms. For each
request the table shows what the client got, the peak growth of the gateway's
resident memory over the baseline, the reader's worst latency against the idle
one, and whether the targets hold: a growth of at most 64 MB and no read
waiting longer than 1 s; the gateway must survive every request.

    bench/mevra-opcua-server/requests.py [--sensors 10000] [--program PATH]
        [--requests browse-server,alarms-whole,alarms-split,read-values,read-large]

--program runs another build of the gateway (an earlier commit's, to compare);
a gateway that grows by more than 2 GB is killed, which ends the run.

A script, not a test: it runs for minutes and its figures vary between runs.
"""
import argparse
import signal
import time
from pathlib import Path

from flood import CHANNELS, NAMESPACE, Client, running_site, value_node
from gateway_run import sensor_id, stop

GROWTH_TARGET_MB = 64
# Growth that ends the gateway, to keep an unbounded one from taking the machine.
MAX_GROWTH_MB = 2048
READ_TARGET_MS = 1000
CURRENT_TIME = "i=2258"
TYPE_DICTIONARY = "i=7617"
ALL_REQUESTS = ["browse-server", "alarms-whole", "alarms-split", "read-values", "read-large"]
# The gateway's advertised nodes of one Browse.
BROWSE_LIMIT = 2000


def long_name(s):
    return (f"Disk Free C: and D: of the order database cluster node {s:05d} "
            f"on db-host-{s % 40:02d}.example.internal")


def request_nodes(name, sensors):
    """The nodes of the request, and how many go into one request (0: all)."""
    if name == "browse-server":
        return ["ns=0;i=2253"] * BROWSE_LIMIT, 0
    alarms = [f"ns={NAMESPACE};s={sensor_id(s)}.SensorDown" for s in range(sensors)]
    if name == "alarms-whole":
        return alarms, 0
    if name == "alarms-split":
        return alarms, BROWSE_LIMIT
    if name == "read-values":
        values = [value_node(s, c) for s in range(sensors) for c in range(CHANNELS)]
        return (values * (100_000 // len(values) + 1))[:100_000], 0
    return [TYPE_DICTIONARY] * 100_000, 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sensors", type=int, default=10000)
    parser.add_argument("--program", type=Path, help="this gateway instead of the Release build")
    parser.add_argument("--requests", default=",".join(ALL_REQUESTS))
    args = parser.parse_args()
    chosen = args.requests.split(",")
    if not set(chosen) <= set(ALL_REQUESTS):
        parser.error(f"--requests takes names of {', '.join(ALL_REQUESTS)}")

    args.max_growth = MAX_GROWTH_MB
    rows = []
    with running_site(args, "requests-", CURRENT_TIME, long_name) as site:
        gateway, endpoint, reads, work, log = site.gateway, site.endpoint, site.reads, site.work, site.log
        process, idle_ms = gateway.process, site.idle_ms
        print(f"idle: {gateway.baseline:.1f} MB resident, worst read {idle_ms:.0f} ms", flush=True)

        for name in chosen:
            nodes, per_request = request_nodes(name, args.sensors)
            (work / f"{name}.txt").write_text("\n".join(nodes) + "\n")
            kind = "read" if name.startswith("read") else "browse"
            gateway.peak = gateway.check()
            started = time.monotonic()
            client = Client("request", endpoint,
                            {"kind": kind, "nodesFile": str(work / f"{name}.txt"),
                             "perRequest": per_request, "transactionMs": 120000,
                             "lifetimeMs": 900000}, log)
            capped = False
            try:
                while client.find("requests") is None and process.poll() is None and not capped:
                    capped = not gateway.watch(0.5)
            except RuntimeError:
                pass  # the gateway ended, which the row tells
            finally:
                if capped:
                    stop(process, signal.SIGKILL, 30)
                client.release(timeout=30)
            worst_ms, failed = reads.worst(started, time.monotonic())
            outcome = client.find("requests") or {}
            growth = gateway.peak - gateway.baseline
            if capped:
                got = f"stopped at {MAX_GROWTH_MB} MB growth"
            elif process.poll() is not None:
                got = f"the gateway ended with {process.returncode}"
            elif "requests" in outcome:
                refused = ", ".join(f"{n} {code}" for code, n in outcome["refused"].items())
                got = (f"{outcome['requests']} requests in {outcome['ms']} ms"
                       + (f", {outcome['references']} references" if kind == "browse" else "")
                       + (f", refused: {refused}" if refused else ""))
            else:
                got = f"no answer: {outcome}"
            verdict = ("ok" if growth <= GROWTH_TARGET_MB and worst_ms <= READ_TARGET_MS
                       and not failed and process.poll() is None else "FAIL")
            rows.append((name, got, growth, worst_ms, worst_ms / idle_ms, verdict))
            print(f"{name}: {got}; peak growth {growth:.1f} MB, worst read {worst_ms:.0f} ms", flush=True)
            if process.poll() is not None:
                break
            gateway.settle(60)

    print(f"\n{args.sensors} sensors x {CHANNELS} channels with long names, baseline "
          f"{gateway.baseline:.1f} MB resident, idle worst read {idle_ms:.0f} ms")
    print(f"targets: peak growth <= {GROWTH_TARGET_MB} MB, worst read <= {READ_TARGET_MS} ms")
    print(f"{'request':14} {'peak +MB':>8} {'worst read ms':>13} {'/idle':>7}  {'target':6} got")
    for name, got, growth, worst, ratio, verdict in rows:
        print(f"{name:14} {growth:8.1f} {worst:13.0f} {ratio:7.1f}  {verdict:6} {got}")


if __name__ == "__main__":
    main()
