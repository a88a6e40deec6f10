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
  read-values    100,000 values (the site's values over again) in Reads of
                 the advertised limit, 50,000;
  read-large     one Read naming the largest value of namespace 0, the
                 standard's type dictionary, 50,000 times;

and then, with --largest (or by name), every other service a client may send
at the largest request the server takes (8 MiB, less room for the chunks'
headers; or as many operations as its limits let one request bring, and no
answer of more than the 1,048,576 elements node-opcua decodes), each
operation as large as the server's bounds let it be:

  translate-names       10,000 browse paths of a name of 512 characters;
  translate-deep        10,000 browse paths of as many steps as fit;
  register-long-ids     10,000 node ids of 1,500 characters;
  read-long-ids         50,000 node ids of 150 characters;
  write-values          10,000 writes of a text to the sensors' values;
  browse-next           continuation points that the session never got;
  call-acknowledge      1,000 Acknowledges of the site's alarms with an
                        EventId they never had and a comment of 1,400 bytes;
  call-refresh          1,000 ConditionRefreshes of the client's subscription;
  create-event-filters  10 event items (a session's share) whose filters are
                        at every bound and name fields no event has;
  create-event-items    10 such items whose filters select the Message;
  modify-event-filters  the 10 of create-event-items changed to the filters of
                        create-event-filters;
  create-data-items     1,000 items on node ids of 15,000 characters;
  set-triggering, delete-items, set-monitoring-mode, publish-acks,
  transfer-ids, delete-subscriptions-ids, set-publishing-ids
                        as many ids as fit;
  add-nodes             10,000 nodes of browse names of 512 characters;
  get-endpoints         as many profile URIs as fit.

All the while a reader reads the server's CurrentTime every 20 ms, so that a
read waits behind any request that holds the server's thread. For each
request the table shows what the client got, the peak growth of the gateway's
resident memory over the baseline, the reader's worst latency against the idle
one, and whether the targets hold: a growth of at most 64 MB and no read
waiting longer than 1 s; the gateway must survive every request. A request
of the largest services must also hold the thread at most 100 ms: no read
waits longer.

    bench/mevra-opcua-server/requests.py [--sensors 10000] [--program PATH] [--largest]
        [--requests browse-server,alarms-whole,...,get-endpoints]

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
HOLD_TARGET_MS = 100
# Growth that ends the gateway, to keep an unbounded one from taking the machine.
MAX_GROWTH_MB = 2048
READ_TARGET_MS = 1000
CURRENT_TIME = "i=2258"
TYPE_DICTIONARY = "i=7617"
ALL_REQUESTS = ["browse-server", "alarms-whole", "alarms-split", "read-values", "read-large"]
LARGEST = ["translate-names", "translate-deep", "register-long-ids", "read-long-ids", "write-values",
           "browse-next", "call-acknowledge", "call-refresh", "create-event-filters", "create-event-items",
           "modify-event-filters", "create-data-items", "set-triggering", "delete-items",
           "set-monitoring-mode", "publish-acks", "transfer-ids", "delete-subscriptions-ids",
           "set-publishing-ids", "add-nodes", "get-endpoints"]
# The gateway's advertised nodes of one Browse.
BROWSE_LIMIT = 1000
# The gateway's advertised values of one Read.
READ_LIMIT = 50000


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
        return (values * (100_000 // len(values) + 1))[:100_000], READ_LIMIT
    return [TYPE_DICTIONARY] * READ_LIMIT, 0


def largest_row(site, args, name):
    """One request of the service at its largest; the table's row."""
    gateway, reads = site.gateway, site.reads
    process = gateway.process
    gateway.peak = gateway.check()
    options = {"service": name, "transactionMs": 120000, "lifetimeMs": 900000,
               "valueNodes": [value_node(s, 0) for s in range(min(args.sensors, 1000))],
               "conditions": [f"ns={NAMESPACE};s={sensor_id(s)}.SensorDown" for s in range(min(args.sensors, 1000))]}
    started = time.monotonic()
    client = Client("largest", site.endpoint, options, site.log)
    capped = False
    try:
        while client.find("largest") is None and client.find("error") is None and process.poll() is None \
                and not capped:
            capped = not gateway.watch(0.5)
    except RuntimeError:
        pass
    finally:
        if capped:
            stop(process, signal.SIGKILL, 30)
        client.release(timeout=30)
    worst_ms, failed = reads.worst(started, time.monotonic())
    outcome = (client.find("largest") or {}).get("largest") or client.find("error") or {}
    growth = gateway.peak - gateway.baseline
    if capped:
        got = f"stopped at {MAX_GROWTH_MB} MB growth"
    elif process.poll() is not None:
        got = f"the gateway ended with {process.returncode}"
    elif "status" in outcome:
        results = ", ".join(f"{n} {code}" for code, n in outcome["results"].items())
        got = (f"{outcome['status']} in {outcome['ms']} ms, {outcome['bytes'] / 1e6:.1f} MB"
               + (f", results: {results}" if results else ""))
    else:
        got = f"no answer: {outcome}"
    ok = (growth <= GROWTH_TARGET_MB and worst_ms <= HOLD_TARGET_MS and not failed
          and process.poll() is None)
    print(f"{name}: {got}; peak growth {growth:.1f} MB, worst read {worst_ms:.0f} ms", flush=True)
    return name, got, growth, worst_ms, worst_ms / site.idle_ms, "ok" if ok else "FAIL"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sensors", type=int, default=10000)
    parser.add_argument("--program", type=Path, help="this gateway instead of the Release build")
    parser.add_argument("--requests", default=",".join(ALL_REQUESTS))
    parser.add_argument("--largest", action="store_true", help="also every service at its largest")
    args = parser.parse_args()
    chosen = args.requests.split(",") + (LARGEST if args.largest else [])
    if not set(chosen) <= set(ALL_REQUESTS + LARGEST):
        parser.error(f"--requests takes names of {', '.join(ALL_REQUESTS + LARGEST)}")

    args.max_growth = MAX_GROWTH_MB
    rows = []
    with running_site(args, "requests-", CURRENT_TIME, long_name, reader_interval_ms=20) as site:
        gateway, endpoint, reads, work, log = site.gateway, site.endpoint, site.reads, site.work, site.log
        process, idle_ms = gateway.process, site.idle_ms
        print(f"idle: {gateway.baseline:.1f} MB resident, worst read {idle_ms:.0f} ms", flush=True)

        for name in chosen:
            if name in LARGEST:
                rows.append(largest_row(site, args, name))
                if process.poll() is not None:
                    break
                gateway.settle(60)
                continue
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
    print(f"targets: peak growth <= {GROWTH_TARGET_MB} MB, worst read <= {READ_TARGET_MS} ms "
          f"(<= {HOLD_TARGET_MS} ms for the largest services)")
    print(f"{'request':24} {'peak +MB':>8} {'worst read ms':>13} {'/idle':>7}  {'target':6} got")
    for name, got, growth, worst, ratio, verdict in rows:
        print(f"{name:24} {growth:8.1f} {worst:13.0f} {ratio:7.1f}  {verdict:6} {got}")


if __name__ == "__main__":
    main()
