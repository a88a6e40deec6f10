#!/usr/bin/env python3
"""Strangers flooding the gateway's OPC UA server, against the idle gateway of the same run.

The API test double serves --sensors sensors with 5 channels each; the gateway
(a Release build) publishes them on an unencrypted endpoint that anonymous
clients may use. Once the last sensor's values are readable and the memory has
settled, the idle resident memory is the baseline. Then, one phase after the
other, each followed by closing its clients and letting memory settle:

  a  one client that makes subscriptions without ever sending Publish, until
     refused, and in them monitored items on the Server's CurrentTime sampled
     as fast and queued as deep as it may ask, until every subscription
     refuses; it holds them for --hold seconds;
  b  ten such clients at once;
  c  ten raw senders at once, each of one 200 MB Write to a sensor's value;
  d  a legitimate client: one subscription with Publish monitoring every
     channel value and Status of the site (6 a sensor) at 1 s with queue 1.

All the while a reader reads a sensor's value every 250 ms. The table shows,
for each phase, what the clients got, the peak growth of the gateway's
resident memory over the baseline and the peak's ratio to it, the memory after
settling, the reader's worst latency and its ratio to the idle one, and
whether the targets hold: one flooding client grows memory by at most 256 MB,
ten of them and ten 200 MB writes by at most 768 MB, a read is answered within
2 s, the legitimate client gets every item Good and every value.

    bench/mevra-opcua-server/flood.py [--sensors 10000] [--hold 60] [--phases abcd]
        [--program PATH] [--max-items 250000] [--max-growth 2048]

--program runs another build of the gateway (an earlier commit's, to compare)
instead of building the Release one. --max-items caps the items of one
flooding client and --max-growth ends a phase whose growth passes it, to keep
an unlimited server from taking the machine.

A script, not a test: it runs for minutes and its figures vary between runs.
"""
import argparse
import contextlib
import dataclasses
import json
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from gateway_run import (build_program, default_name, free_port, gateway_config, rss_mb,
                         sensor_id, start_double, start_gateway, stop)
from ua_raw import write_byte_string

CLIENT = Path(__file__).with_name("flood_client.js")
CHANNELS = 5
NAMESPACE = 1
READ_LIMIT_MS = 2000
TARGETS_MB = {"a": 256, "b": 768, "c": 768}
FLOOD_CLIENTS = 10
WRITERS = 10
WRITE_SIZE = 200_000_000
SAMPLE_S = 0.5


def value_node(s, channel):
    return f"ns={NAMESPACE};s={sensor_id(s)}.{channel}"


class Client:
    """A flood_client.js process; its lines, each with the time it came."""

    def __init__(self, role, endpoint, options, log):
        self.process = subprocess.Popen(["node", str(CLIENT), role, endpoint, json.dumps(options)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=log, text=True)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for text in self.process.stdout:
            line = json.loads(text)
            with self.changed:
                self.lines.append((time.monotonic(), line))
                self.changed.notify_all()
        with self.changed:
            self.lines.append((time.monotonic(), {"ended": self.process.wait()}))
            self.changed.notify_all()

    def find(self, key):
        with self.changed:
            return next((line for _, line in self.lines
                         if key in line or "error" in line or "ended" in line), None)

    def wait_for(self, key, timeout):
        """The first line with `key`, or the one telling the process ended,
        or None after `timeout` seconds."""
        with self.changed:
            self.changed.wait_for(lambda: self.find(key) is not None, timeout)
            return self.find(key)

    def release(self, timeout=90):
        """Closes standard input, the client's signal to close its session;
        after `timeout` seconds the process is killed."""
        try:
            self.process.stdin.close()
        except OSError:
            pass  # already gone
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def release_all(clients):
    for client in clients:
        try:
            client.process.stdin.close()
        except OSError:
            pass
    for client in clients:
        client.release()


class Reads:
    """The reader's latencies by the phase in which each read began."""

    def __init__(self, reader):
        self.reader = reader

    def counts(self):
        """The server's sessions and subscriptions at the last answered read."""
        with self.reader.changed:
            line = next((line for _, line in reversed(self.reader.lines) if "sessions" in line), {})
        return line.get("sessions"), line.get("subscriptions")

    def wait_counts(self, gateway, idle, seconds):
        """Until the server holds no more sessions and subscriptions than when
        idle (the reader's and the gateway's own clients'), checked every
        second; the counts then."""
        for _ in range(seconds):
            sessions, subscriptions = self.counts()
            if sessions is not None and sessions <= idle[0] and subscriptions <= idle[1]:
                break
            gateway.check()
            time.sleep(1)
        return self.counts()

    def worst(self, start, end):
        """The worst latency in ms of the reads begun between `start` and `end`
        (a read still unanswered counts up to `end`), and how many failed."""
        worst, failed, begun = 0.0, 0, None
        with self.reader.changed:
            lines = list(self.reader.lines)
        for at, line in lines:
            if "begin" in line:
                begun = at if start <= at <= end else None
            elif "ms" in line and begun is not None:
                worst = max(worst, line["ms"])
                failed += line["status"] != "Good" or line["ms"] > READ_LIMIT_MS
                begun = None
        if begun is not None:
            worst = max(worst, (end - begun) * 1000)
            failed += (end - begun) * 1000 > READ_LIMIT_MS
        return worst, failed


class Gateway:
    """The gateway's resident memory, sampled while a phase runs."""

    def __init__(self, process, max_growth):
        self.process = process
        self.max_growth = max_growth
        self.baseline = None
        self.peak = 0.0

    def check(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"the gateway ended with {self.process.returncode}")
        rss = rss_mb(self.process.pid)
        self.peak = max(self.peak, rss)
        return rss

    def watch(self, seconds, done=lambda: False):
        """Samples for up to `seconds` or until `done`; False when the growth
        passed the cap, which ends the phase."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and not done():
            if self.baseline is not None and self.check() - self.baseline > self.max_growth:
                return False
            time.sleep(SAMPLE_S)
        return True

    def settle(self, longest=90):
        """The memory once it changes by under 2 MB in 10 s, or after `longest` s."""
        samples = []
        end = time.monotonic() + longest
        while time.monotonic() < end:
            samples.append(self.check())
            if len(samples) >= 10 and max(samples[-10:]) - min(samples[-10:]) < 2:
                break
            time.sleep(1)
        return samples[-1]


def wait_listening(gateway, port, seconds=60):
    """Until the OPC UA server takes connections, checked every 0.2 s."""
    for _ in range(int(seconds / 0.2)):
        gateway.check()
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.2)
    raise RuntimeError(f"the gateway took no connection on {port} within {seconds} s")


def start_reader(gateway, endpoint, node, sensors, log, work):
    """A reader of `node` every 250 ms, once the last sensor's values are
    readable; the gateway's idle baseline taken once its memory settled, and
    the reader's worst idle latency and failures over 15 s."""
    last = sensors - 1
    reader = Client("reader", endpoint,
                    {"node": node, "intervalMs": 250, "readyMs": 600000,
                     "waitFor": [value_node(0, 0), value_node(last, CHANNELS - 1)],
                     "lifetimeMs": 4 * 3600 * 1000}, log)
    ready = None
    # The reader connects once the server listens and then waits for the
    # last sensor's nodes, all within its readyMs.
    for _ in range(650):
        gateway.check()
        ready = reader.wait_for("ready", 1)
        if ready is not None:
            break
    if ready is None or "ready" not in ready:
        reader.release(timeout=30)
        sys.exit(f"the sensors' values were not readable: {ready}, see {work}")
    reads = Reads(reader)
    gateway.baseline = gateway.settle()
    idle_start = time.monotonic()
    gateway.watch(15)
    idle_ms, idle_failed = reads.worst(idle_start, time.monotonic())
    return reader, reads, max(idle_ms, 1.0), idle_failed  # a latency below the clock's step


@dataclasses.dataclass
class Site:
    """A running site: its work folder and the clients' log in it, the
    gateway's endpoint, the gateway, its reader's reads, and what the idle
    gateway measured (the reader's worst latency, whether a read failed, and
    the sessions and subscriptions it found in the server)."""
    work: Path
    log: object
    endpoint: str
    ua_port: int
    gateway: Gateway
    reads: Reads
    idle_ms: float
    idle_failed: int
    idle_counts: tuple


@contextlib.contextmanager
def running_site(args, prefix, reader_node, name=default_name):
    """Runs the API double with --sensors sensors named by `name` of their
    number, the gateway (--program or the Release build) publishing them on an
    unencrypted endpoint, and a reader of `reader_node` every 250 ms, in a new
    work folder named from `prefix`; gives the Site once the last sensor's
    values are readable and the gateway has settled and run idle for 15 s, and
    stops all three at the end."""
    program = args.program.resolve() if args.program else build_program()
    work = Path(tempfile.mkdtemp(prefix=prefix))
    print(f"gateway {program}, work folder {work}", flush=True)
    with open(work / "clients.log", "w") as log:
        double, api_port = start_double(work, args.sensors, CHANNELS, name)
        process = None
        reader = None
        try:
            ua_port = free_port()
            endpoint = f"opc.tcp://127.0.0.1:{ua_port}"
            process = start_gateway(program, work, gateway_config(ua_port, api_port, unencrypted=True))
            gateway = Gateway(process, args.max_growth)
            wait_listening(gateway, ua_port)
            reader, reads, idle_ms, idle_failed = start_reader(
                gateway, endpoint, reader_node, args.sensors, log, work)
            yield Site(work, log, endpoint, ua_port, gateway, reads, idle_ms, idle_failed,
                       reads.counts())
        finally:
            if reader is not None:
                reader.release(timeout=30)
            if process is not None:
                stop(process, signal.SIGINT, 60)
            stop(double, signal.SIGTERM, 30)


def flood_phase(gateway, endpoint, args, clients_count, log):
    # The session must outlive the hold, in which the client sends nothing,
    # and no more: one whose close fails is dropped at its time-out.
    options = {"subscriptions": 50, "items": args.max_items, "batch": 5000,
               "floodMs": args.flood_time * 1000,
               "sessionTimeoutMs": (args.flood_time + args.hold + 60) * 1000,
               # A busy server may take long to close a session with many items.
               "transactionMs": 60000,
               "lifetimeMs": (args.flood_time + args.hold + 300) * 1000}
    clients = [Client("flood", endpoint, options, log) for _ in range(clients_count)]
    note = ""
    try:
        within = gateway.watch(args.flood_time + 30, lambda: all(c.find("items") for c in clients))
        if within:
            within = gateway.watch(args.hold)
        if not within:
            note = f"stopped at {args.max_growth} MB growth"
    finally:
        release_all(clients)
    # A client released while it still floods tells what it got before it ends.
    results = [c.find("items") or {} for c in clients]
    subscriptions = sum(r.get("subscriptions", 0) for r in results)
    items = sum(r.get("items", 0) for r in results)
    unconfirmed = sum(r.get("unconfirmed", 0) for r in results)
    details = []
    for r in results:
        if "error" in r:
            details.append(f"error {r['error']}")
        elif "ended" in r:
            details.append(f"client ended with {r['ended']}")
        elif r:
            details.append(f"{r['subscriptions']} subscriptions, {r['items']} items "
                           f"(+{r['unconfirmed']} timed out), revised "
                           f"sampling {r['revisedSamplingInterval']} ms, queue {r['revisedQueueSize']}, "
                           f"ended by {r['stoppedBy']}, refusals {r['refusals']}")
        else:
            details.append("no result within the phase")
    unclosed = [c.find("closed") for c in clients]
    unclosed = [line.get("why", line.get("ended")) for line in unclosed if not line.get("closed")]
    if unclosed:
        details.append(f"{len(unclosed)} sessions not closed: {unclosed[0]}")
    obtained = f"{subscriptions} subs, {items} items" + (f" +{unconfirmed}?" if unconfirmed else "")
    return obtained, details, note


def write_phase(gateway, port, args):
    outcomes = [None] * WRITERS
    start = threading.Barrier(WRITERS)
    node = f"{sensor_id(0)}.0"

    def send(index):
        start.wait()
        outcomes[index] = write_byte_string(port, NAMESPACE, node, WRITE_SIZE)

    threads = [threading.Thread(target=send, args=(i,), daemon=True) for i in range(WRITERS)]
    for thread in threads:
        thread.start()
    within = gateway.watch(300, lambda: not any(t.is_alive() for t in threads))
    # Each sender ends by itself: a closed connection or a time-out of 60 s
    # on the socket.
    for thread in threads:
        thread.join(timeout=120)
    details = [o["outcome"] if o else "still sending" for o in outcomes]
    sent = sum(o["sent"] for o in outcomes if o)
    return f"{sent / 1e6:.0f} MB sent", details, "" if within else f"stopped at {args.max_growth} MB growth"


def legit_phase(gateway, endpoint, args, work, log):
    nodes = [value_node(s, c) for s in range(args.sensors) for c in range(CHANNELS)]
    nodes += [f"ns={NAMESPACE};s={sensor_id(s)}.Status" for s in range(args.sensors)]
    (work / "nodes.txt").write_text("\n".join(nodes) + "\n")
    client = Client("legit", endpoint, {"nodesFile": str(work / "nodes.txt"), "batch": 5000,
                                        "valuesMs": 60000, "lifetimeMs": (args.hold + 900) * 1000},
                    log)
    note = ""
    try:
        within = gateway.watch(600, lambda: client.find("good") is not None)
        if within:
            within = gateway.watch(args.hold)
        if not within:
            note = f"stopped at {args.max_growth} MB growth"
        result = client.find("good") or {}
    finally:
        client.release()
    held = client.find("changesWhileHeld") or {}
    if "good" not in result:
        return "none", [f"no result: {result}"], note, False
    served = result["good"] == result["requested"] and result["valued"] == result["good"]
    details = [f"{result['good']} of {result['requested']} items Good in {result['createdMs']} ms, "
               f"refusals {result['refusals']}, {result['valued']} with a value"
               + (f" after {result['allValuedMs']} ms" if result["allValuedMs"] else "")
               + f", {held.get('changesWhileHeld', '?')} changes while held"]
    return f"1 sub, {result['good']} items", details, note, served


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sensors", type=int, default=10000)
    parser.add_argument("--hold", type=int, default=60, help="seconds the clients hold what they got")
    parser.add_argument("--phases", default="abcd", help="the phases to run, of abcd")
    parser.add_argument("--program", type=Path, help="this gateway instead of the Release build")
    parser.add_argument("--max-items", type=int, default=250000, help="items of one flooding client")
    parser.add_argument("--max-growth", type=float, default=2048, help="MB of growth that ends a phase")
    parser.add_argument("--flood-time", type=int, default=180, help="seconds a client floods at most")
    args = parser.parse_args()
    if not set(args.phases) <= set("abcd"):
        parser.error("--phases takes letters of abcd")

    rows = []
    with running_site(args, "flood-", value_node(0, 0)) as site:
        gateway, endpoint, reads, work, log = site.gateway, site.endpoint, site.reads, site.work, site.log
        idle_ms, idle_counts = site.idle_ms, site.idle_counts
        rows.append(("idle", "reader only", 0.0, 0.0, 1.0, gateway.baseline, idle_ms, 1.0,
                     "reads" + (" FAIL" if site.idle_failed else " ok")))
        print(f"idle: {gateway.baseline:.1f} MB resident, worst read {idle_ms:.0f} ms, "
              f"{idle_counts[0]} sessions and {idle_counts[1]} subscriptions in the server", flush=True)

        for phase in args.phases:
            gateway.peak = at_start = gateway.check()
            started = time.monotonic()
            served = None
            if phase in "ab":
                count = 1 if phase == "a" else FLOOD_CLIENTS
                obtained, details, note = flood_phase(gateway, endpoint, args, count, log)
                name = f"{phase}: {count} flood"
            elif phase == "c":
                obtained, details, note = write_phase(gateway, site.ua_port, args)
                name = f"c: {WRITERS} x 200 MB"
            else:
                obtained, details, note, served = legit_phase(gateway, endpoint, args, work, log)
                name = "d: legitimate"
            worst_ms, failed = reads.worst(started, time.monotonic())
            # The clients delete their subscriptions before they end; those of
            # one that could not stay detached in the server, which the
            # details then tell.
            sessions, subscriptions = reads.wait_counts(gateway, idle_counts, 120)
            if sessions is None or sessions > idle_counts[0] or subscriptions > idle_counts[1]:
                details.append(f"left in the server: {sessions} sessions, {subscriptions} subscriptions")
            settled = gateway.settle()
            growth = gateway.peak - gateway.baseline
            verdicts = []
            if phase in TARGETS_MB:
                verdicts.append(f"<= {TARGETS_MB[phase]} MB " + ("ok" if growth <= TARGETS_MB[phase] else "FAIL"))
            if served is not None:
                verdicts.append("served " + ("ok" if served else "FAIL"))
            verdicts.append("reads " + ("ok" if not failed else f"FAIL ({failed})"))
            rows.append((name, obtained, growth, gateway.peak - at_start,
                         gateway.peak / gateway.baseline, settled, worst_ms,
                         worst_ms / idle_ms, ", ".join(verdicts)))
            print(f"{name}: {obtained}; peak growth {growth:.1f} MB over idle, "
                  f"{gateway.peak - at_start:.1f} MB over the phase's start, settled at {settled:.1f} MB, "
                  f"worst read {worst_ms:.0f} ms" + (f"; {note}" if note else ""), flush=True)
            for detail in details:
                print(f"    {detail}", flush=True)

    print(f"\n{args.sensors} sensors x {CHANNELS} channels, hold {args.hold} s, baseline "
          f"{gateway.baseline:.1f} MB resident, idle worst read {idle_ms:.0f} ms")
    print("peak +MB is over the idle baseline, +MB start over the memory the phase began with")
    print(f"{'phase':16} {'obtained':26} {'peak +MB':>8} {'+MB start':>9} {'peak/idle':>9} "
          f"{'settled MB':>10} {'worst read ms':>13} {'/idle':>7}  targets")
    for name, obtained, growth, own, ratio, settled, worst, worst_ratio, verdict in rows:
        print(f"{name:16} {obtained:26} {growth:8.1f} {own:9.1f} {ratio:9.2f} {settled:10.1f} "
              f"{worst:13.0f} {worst_ratio:7.1f}  {verdict}")


if __name__ == "__main__":
    main()
