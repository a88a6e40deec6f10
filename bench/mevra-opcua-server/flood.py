#!/usr/bin/env python3
"""Strangers flooding the gateway's OPC UA server, and the clients it exists for beside them, against the idle gateway of the same run.

The API test double serves --sensors sensors with 5 channels each (and one
more without the gateway's tag, for phase h to tag); the gateway (a Release
build) publishes them on an unencrypted endpoint that anonymous clients may
use. Once the last sensor's values are readable and the memory has settled,
the idle resident memory is the baseline. Then, one phase after the other,
each followed by closing its clients and letting memory settle:

  a  one client that makes subscriptions without ever sending Publish, until
     refused, and in them monitored items on the Server's CurrentTime sampled
     as fast and queued as deep as it may ask, until every subscription
     refuses; it holds them for --hold seconds;
  b  ten such clients at once;
  c  ten raw senders at once, each of one 200 MB Write to a sensor's value;
  d  a legitimate client: one subscription with Publish monitoring every
     channel value and Status of the site (6 a sensor) at 1 s with queue 1;
  e  an operator's alarm client (one event item on the Server object, queue
     size 0, the largest the server gives, publishing at 1 s): every sensor
     goes DOWN at once at the double, and the alarms it gets within two
     update intervals are counted; a ConditionRefresh, whose events between
     RefreshStart and RefreshEnd are counted; an acknowledgement of every
     alarm it has an event of, in Calls of 1,000 (or the server's advertised
     limit), whose answers are counted, and the acknowledgements that reached
     the double within two update intervals and its answer time; the
     overflow events it got. Then the sensors go UP again;
  f  one stranger as in a, but taking event items on the Server object first
     and then items on the server's time; while it holds them an alarm
     client subscribes and every sensor goes DOWN at once (and UP again);
  g  ten such strangers;
  h  one stranger as in f, killed without closing its session once it holds
     what it took; then a new alarm client, two clients of every value as in
     d, and the gateway's own acknowledgement client for a sensor found
     afterwards (the double's reserve sensor gets the tag; once found, it
     goes DOWN, the alarm client acknowledges it, and the acknowledgement
     must reach the double);
  i  sessions and channels: a new alarm client from another machine (another
     loopback address) on the idle server, timed from its connection to its
     event item; then the legitimate clients of one machine (a SCADA pair of
     two clients of every value as in d, an alarm client and two tools that
     read the server's time every second), whose most sessions and channels
     at once are counted; then strangers of 7 other machines that each keep
     15 channels, on each of which a session is created every second and
     never activated, and 100 live sessions of one more machine, each trying
     again every second when refused; while they all hold on, new alarm
     clients from another machine must be served within 1 s, the machine's
     clients keep what they have, and the gateway's own client, its
     connection cut, must connect again and pass on an acknowledgement;
  j  one hoarder: a stranger as in f whose event items select the Message
     64 times, that calls ConditionRefresh for each of its subscriptions and
     then keeps 10 Publish requests under way for --hold seconds,
     acknowledging nothing, so that the server keeps every message it
     answers for a Republish;
  k  ten such hoarders;
  l  one hoarder whose Hello takes chunks of 8 KB, the smallest OPC UA
     allows, and messages of 32 KB, the least that carry the gateway's
     answer to CreateSession.

All the while a reader reads the server's CurrentTime every 250 ms. The
table shows, for each phase, what the clients got, the peak growth of the
gateway's resident memory over the baseline and the peak's ratio to it, the
memory after settling, the reader's worst latency and its ratio to the idle
one, and whether the targets hold: one stranger grows memory by at most
256 MB, ten of them and ten 200 MB writes by at most 768 MB, a read is
answered within 1 s, the legitimate clients get every item Good and every
value. Phases e to i also print a table of their figures, each with its
target and whether it holds.

    bench/mevra-opcua-server/flood.py [--sensors 10000] [--hold 60] [--phases abcdefghijkl]
        [--program PATH] [--max-items 250000] [--max-growth 2048] [--flood-time 180]
        [--update-interval 30] [--tag-check 60] [--refresh-wait 120]

--program runs another build of the gateway (an earlier commit's, to compare)
instead of building the Release one. --max-items caps the items of one
flooding client and --max-growth ends a phase whose growth passes it, to keep
an unlimited server from taking the machine. --update-interval and
--tag-check are the gateway's; a short update interval shortens phases e to
i, which wait on it. Phase i needs ss (iproute2) and root, to cut the own
client's connection. A small run takes a few minutes:

    bench/mevra-opcua-server/flood.py --sensors 1500 --phases efh --hold 10 --update-interval 10

A script, not a test: it runs for minutes and its figures vary between runs.
"""
import argparse
import collections
import contextlib
import dataclasses
import json
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

from gateway_run import (build_program, control, default_name, free_port, gateway_config, rss_mb,
                         sensor_id, set_statuses, start_double, start_gateway, stop)
from ua_raw import Channel, write_byte_string

CLIENT = Path(__file__).with_name("flood_client.js")
CHANNELS = 5
NAMESPACE = 1
READ_LIMIT_MS = 1000
TARGETS_MB = {"a": 256, "b": 768, "c": 768, "f": 256, "g": 768, "h": 256, "j": 256, "k": 768, "l": 256}
FLOOD_CLIENTS = 10
WRITERS = 10
WRITE_SIZE = 200_000_000
SAMPLE_S = 0.5
SERVER_TIME = "i=2258"
# What a stranger takes, in this order: event items on the Server object
# first, then items on the server's time.
STRANGER_KINDS = ["event", "time"]
# A hoarder's event items select the Message this many times, the most a
# filter may select.
HOARDER_MESSAGES = 64
# The Publish requests a hoarder keeps under way, acknowledging nothing.
HOARDER_PUBLISHES = 10
# Phase i's machines, each a loopback address of its own.
MACHINE = "127.0.0.5"
ALARM_MACHINE = "127.0.0.4"
HOLDERS_MACHINE = "127.0.0.3"
UNACTIVATED_MACHINES = [f"127.0.0.{10 + n}" for n in range(7)]
UNACTIVATED_CHANNELS = 15
HOLDERS = 100
ALARM_SERVED_MS = 1000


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

    def latest(self, key):
        """The last line with `key`, or None."""
        with self.changed:
            return next((line for _, line in reversed(self.lines) if key in line), None)

    def ask(self, command, key, timeout):
        """Sends a command line; the first line with `key` (or telling that
        the process ended) that came after it, or None after `timeout` s."""
        with self.changed:
            start = len(self.lines)
        try:
            self.process.stdin.write(command + "\n")
            self.process.stdin.flush()
        except OSError:
            return self.wait_for("ended", 30)  # the client is gone; its last lines say why

        def answer():
            return next((line for _, line in self.lines[start:]
                         if key in line or "error" in line or "ended" in line), None)

        with self.changed:
            self.changed.wait_for(lambda: answer() is not None, timeout)
            return answer()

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


class GatewayLog:
    """The lines the gateway wrote to its log file from an offset on, counted
    by kind: level, target and message, with a connection's, channel's and
    session's prefix, quoted texts and numbers taken out of the OPC UA
    library's lines and the fields out of the program's own."""

    LINE = re.compile(r"^\S+\s+(\w+) ThreadId\(\d+\) ([\w:]+): (.*)$")
    LIBRARY = re.compile(r'source="(\w+)" msg="((?:[^"\\]|\\.)*)"')
    PREFIX = re.compile(r'^(?:(?:TCP|SC) ?\d*\\t\| |Session \\"(?:[^\\]|\\[^"])*\\"\\t\| )+')
    QUOTED = re.compile(r'\\"(?:[^\\]|\\[^"])*\\"')
    FIELDS = re.compile(r" \w+=.*$")

    def __init__(self, path):
        self.path = path

    def offset(self):
        return self.path.stat().st_size

    def kinds(self, start):
        with open(self.path, "rb") as log:
            log.seek(start)
            text = log.read().decode(errors="replace")
        counts = collections.Counter()
        for line in text.splitlines():
            match = self.LINE.match(line)
            if not match:
                continue
            level, target, rest = match.groups()
            library = self.LIBRARY.search(rest) if target == "opcua_binding::logger" else None
            if library:
                target = f"library's {library.group(1)}"
            message = self.PREFIX.sub("", library.group(2)) if library else self.FIELDS.sub("", rest)
            message = re.sub(r"\d+", "#", self.QUOTED.sub('"…"', message))
            counts[(level, target, message)] += 1
        return counts


def print_log_kinds(name, counts, seconds, top=12):
    total = sum(counts.values())
    by_level = collections.Counter()
    for (level, _, _), count in counts.items():
        by_level[level] += count
    levels = ", ".join(f"{level} {count}" for level, count in by_level.most_common())
    print(f"\n{name}: the gateway's log, {total} lines in {seconds:.0f} s ({total / max(seconds, 1):.1f} a second; "
          f"{levels})")
    for (level, target, message), count in counts.most_common(top):
        print(f"  {count:8} {count / max(seconds, 1):8.2f}/s {level:5} {target:28} {message[:110]}")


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


def start_reader(gateway, endpoint, node, sensors, log, work, interval_ms=250):
    """A reader of `node` every `interval_ms`, once the last sensor's values
    are readable; the gateway's idle baseline taken once its memory settled,
    and the reader's worst idle latency and failures over 15 s."""
    last = sensors - 1
    reader = Client("reader", endpoint,
                    {"node": node, "intervalMs": interval_ms, "readyMs": 600000,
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
    api_port: int = 0


@contextlib.contextmanager
def running_site(args, prefix, reader_node, name=default_name, reserve=0, update_interval=30,
                 tag_check_interval=600, reader_interval_ms=250):
    """Runs the API double with --sensors sensors named by `name` of their
    number, the gateway (--program or the Release build) publishing them on an
    unencrypted endpoint, and a reader of `reader_node` every
    `reader_interval_ms` (250), in a new
    work folder named from `prefix`; gives the Site once the last sensor's
    values are readable and the gateway has settled and run idle for 15 s, and
    stops all three at the end. `reserve` sensors more wait at the double
    without the gateway's tag."""
    program = args.program.resolve() if args.program else build_program()
    work = Path(tempfile.mkdtemp(prefix=prefix))
    print(f"gateway {program}, work folder {work}", flush=True)
    with open(work / "clients.log", "w") as log:
        double, api_port = start_double(work, args.sensors, CHANNELS, name, reserve)
        process = None
        reader = None
        try:
            ua_port = free_port()
            endpoint = f"opc.tcp://127.0.0.1:{ua_port}"
            config = gateway_config(ua_port, api_port, unencrypted=True, update_interval=update_interval,
                                    tag_check_interval=tag_check_interval)
            process = start_gateway(program, work, config)
            gateway = Gateway(process, args.max_growth)
            wait_listening(gateway, ua_port)
            reader, reads, idle_ms, idle_failed = start_reader(
                gateway, endpoint, reader_node, args.sensors, log, work, reader_interval_ms)
            yield Site(work, log, endpoint, ua_port, gateway, reads, idle_ms, idle_failed,
                       reads.counts(), api_port)
        finally:
            if reader is not None:
                reader.release(timeout=30)
            if process is not None:
                stop(process, signal.SIGINT, 60)
            stop(double, signal.SIGTERM, 30)


def stranger_options(args, kinds, session_timeout_s):
    return {"subscriptions": 50, "items": args.max_items, "batch": 5000, "kinds": kinds,
            "floodMs": args.flood_time * 1000,
            "sessionTimeoutMs": session_timeout_s * 1000,
            # A busy server may take long to close a session with many items.
            "transactionMs": 60000,
            "lifetimeMs": (args.flood_time + args.hold + 900) * 1000}


def flood_phase(gateway, endpoint, args, clients_count, log, kinds=("time",), during=None, more=None):
    """`clients_count` strangers taking what they may of `kinds` (with the
    options `more` beside); once they hold it, `during()` runs (its figures
    are returned), then they hold for --hold seconds and close."""
    # The session must outlive the hold, in which the client sends nothing,
    # and no more: one whose close fails is dropped at its time-out.
    options = stranger_options(args, list(kinds), args.flood_time + args.hold + 60 + (900 if during else 0))
    options.update(more or {})
    clients = [Client("flood", endpoint, options, log) for _ in range(clients_count)]
    note = ""
    figures = []
    try:
        within = gateway.watch(args.flood_time + 30, lambda: all(c.find("items") for c in clients))
        if within and during is not None:
            figures = during()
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
            details.append(f"{r['subscriptions']} subscriptions, {r['items']} items {r.get('made', '')} "
                           f"(+{r['unconfirmed']} timed out), revised "
                           f"sampling {r['revisedSamplingInterval']} ms, queue {r['revisedQueueSize']}, "
                           f"ended by {r['stoppedBy']}, refusals {r['refusals']}")
        else:
            details.append("no result within the phase")
    for c in clients:
        for key in ("refreshed", "published"):
            if c.latest(key):
                details.append(f"{key}: {c.latest(key)[key]}")
    unclosed = [c.find("closed") for c in clients]
    unclosed = [line.get("why", line.get("ended")) for line in unclosed if not line.get("closed")]
    if unclosed:
        details.append(f"{len(unclosed)} sessions not closed: {unclosed[0]}")
    obtained = f"{subscriptions} subs, {items} items" + (f" +{unconfirmed}?" if unconfirmed else "")
    return obtained, details, note, figures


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


def value_clients(gateway, endpoint, args, work, log, count, address=None):
    """`count` clients of every value and Status of the site (6 a sensor) at
    1 s with queue 1, each in one subscription with Publish, from `address`
    (the loopback one without); False when the growth cap ended the wait for
    their items."""
    nodes = [value_node(s, c) for s in range(args.sensors) for c in range(CHANNELS)]
    nodes += [f"ns={NAMESPACE};s={sensor_id(s)}.Status" for s in range(args.sensors)]
    (work / "nodes.txt").write_text("\n".join(nodes) + "\n")
    options = {"nodesFile": str(work / "nodes.txt"), "batch": 5000, "valuesMs": 60000,
               "lifetimeMs": (args.hold + 900) * 1000, **from_address(address)}
    clients = [Client("legit", endpoint, options, log) for _ in range(count)]
    within = gateway.watch(600, lambda: all(c.find("good") is not None for c in clients))
    return clients, within


def value_result(client):
    """Whether the client got every item Good with a value, and what it got."""
    result = client.find("good") or {}
    if "good" not in result:
        return False, f"no result: {result}"
    served = result["good"] == result["requested"] and result["valued"] == result["good"]
    return served, (f"{result['good']} of {result['requested']} items Good in {result['createdMs']} ms, "
                    f"refusals {result['refusals']}, {result['valued']} with a value"
                    + (f" after {result['allValuedMs']} ms" if result["allValuedMs"] else ""))


def legit_phase(gateway, endpoint, args, work, log):
    clients, within = value_clients(gateway, endpoint, args, work, log, 1)
    client = clients[0]
    note = ""
    try:
        if within:
            within = gateway.watch(args.hold)
        if not within:
            note = f"stopped at {args.max_growth} MB growth"
    finally:
        client.release()
    held = client.find("changesWhileHeld") or {}
    served, detail = value_result(client)
    good = (client.find("good") or {}).get("good", 0)
    return (f"1 sub, {good} items", [f"{detail}, {held.get('changesWhileHeld', '?')} changes while held"],
            note, served)


# The figures of a phase, each a row of its table; `ok` is None for a
# figure without a target.
@dataclasses.dataclass
class Figure:
    name: str
    value: str
    target: str
    ok: bool | None


def from_address(address):
    """A client's options for connecting from `address` (none: the system's choice)."""
    return {"localAddress": address} if address else {}


def start_alarm_client(site, args, address=None):
    """An operator's alarm list: one event item on the Server object, queue
    size 0 (the largest), publishing at 1 s, from `address`; the client and
    its item's figure."""
    client = Client("alarms", site.endpoint, {"publishingMs": 1000, "refreshMs": args.refresh_wait * 1000,
                                              "lifetimeMs": 4 * 3600 * 1000, **from_address(address)},
                    site.log)
    made = client.wait_for("alarmItem", 60) or {}
    status = made.get("alarmItem", made.get("error", "no answer"))
    return client, Figure("alarm client's event item", f"{status}, queue {made.get('revisedQueueSize')}",
                          "Good", status == "Good")


def alarm_count(client):
    """The alarms the client got an event of since its last mark."""
    line = client.latest("tally")
    return line["tally"]["alarms"] if line else 0


def raise_storm(site, args, ids, alarms=None):
    """Turns every sensor of `ids` DOWN at the double at once and waits up to
    two update intervals (and the time the changes took) for the alarm
    client's events; how many alarms it got and their figure (None and
    None without an alarm client)."""
    if alarms is not None:
        alarms.ask("mark", "marked", 30)
    begin = time.monotonic()
    set_statuses(site.api_port, ids, "DOWN")
    changed_s = time.monotonic() - begin
    wait_s = 2 * args.update_interval + changed_s
    if alarms is None:
        site.gateway.watch(wait_s)
        return None, None
    site.gateway.watch(wait_s, lambda: alarm_count(alarms) >= len(ids))
    received = alarm_count(alarms)
    return received, Figure("storm: alarms received",
                            f"{received} of {len(ids)} (DOWN set in {changed_s:.1f} s)",
                            f"{len(ids)} within {wait_s:.0f} s", received >= len(ids))


def clear_storm(site, args, ids):
    """Turns the sensors UP again, their alarms gone once the gateway polled twice."""
    set_statuses(site.api_port, ids, "UP")
    site.gateway.watch(2 * args.update_interval)


def mevra_answer_s(api_port):
    """The double's time to answer one sensor's request."""
    request = urllib.request.Request(f"http://127.0.0.1:{api_port}/api/v2/sensors/{sensor_id(0)}",
                                     headers={"Authorization": "Bearer test-api-key"})
    begin = time.monotonic()
    with urllib.request.urlopen(request, timeout=60) as reply:
        reply.read()
    return time.monotonic() - begin


def acknowledged_ids(api_port):
    return [ack["sensor_id"] for ack in control(api_port, "GET", "acks")]


def acknowledge_all(site, args, alarms):
    """The alarm client acknowledges every alarm it has an event of; the
    figures of its answers and of the acknowledgements that reached the
    double within two update intervals and the double's answer time."""
    control(site.api_port, "POST", "acks/clear")
    deadline_s = 2 * args.update_interval + mevra_answer_s(site.api_port)
    begin = time.monotonic()
    answer = (alarms.ask("acknowledge", "acknowledged", 900) or {}).get("acknowledged")
    if answer is None:
        return [Figure("acknowledge-all", "no answer", "all Good", False)]
    refused = ", ".join(f"{n} {code}" for code, n in answer["refused"].items())
    figures = [Figure("acknowledge-all: Good",
                      f"{answer['good']} of {answer['asked']} in {answer['calls']} calls of {answer['perCall']}, "
                      f"{answer['ms']} ms" + (f", refused {refused}" if refused else ""),
                      f"{args.sensors} Good", answer["good"] >= args.sensors and not refused)]
    remaining = deadline_s - (time.monotonic() - begin)
    site.gateway.watch(max(0.0, remaining),
                       lambda: control(site.api_port, "GET", "stats")["acks"] >= answer["good"])
    arrived = control(site.api_port, "GET", "stats")["acks"]
    figures.append(Figure("acknowledgements at Mevra", f"{arrived} of the {answer['good']} Good",
                          f"{args.sensors} within {deadline_s:.1f} s", arrived >= args.sensors))
    return figures


def overflow_figure(alarms, lost):
    """Events lost must come with an overflow event that carries the fields
    the client selected."""
    tally = (alarms.latest("tally") or {}).get("tally", {})
    overflows = tally.get("overflows", 0)
    filled = (alarms.find("overflowFields") or {}).get("overflowFields")
    value = f"{overflows}" + (f", fields selected {'filled' if filled else 'empty'}" if overflows else "")
    return Figure("overflow events received", value, "none lost, or each loss told with the fields",
                  lost == 0 or (overflows > 0 and filled))


def alarm_phase(site, args, ids):
    """An alarm client through a storm of every sensor going DOWN, a
    ConditionRefresh of them all and an acknowledgement of them all."""
    alarms, item = start_alarm_client(site, args)
    figures = [item]
    try:
        received, storm = raise_storm(site, args, ids, alarms)
        figures.append(storm)
        answer = (alarms.ask("refresh", "refreshed", args.refresh_wait + 30) or {}).get("refreshed", {})
        between, distinct = answer.get("between", 0), answer.get("distinct", 0)
        figures.append(Figure(
            "refresh: alarms between RefreshStart and RefreshEnd",
            f"{between} events of {distinct} alarms, RefreshStart {answer.get('start')}, "
            f"RefreshEnd {'seen' if answer.get('end') else 'missing'}, {answer.get('before', 0)} before "
            f"the start, call {answer.get('status')}, {answer.get('ms')} ms",
            f"{len(ids)}, in order",
            answer.get("start") == "first" and answer.get("end") and distinct >= len(ids) and between == distinct))
        figures += acknowledge_all(site, args, alarms)
        figures.append(overflow_figure(alarms, 2 * len(ids) - received - distinct))
    finally:
        alarms.release()
    clear_storm(site, args, ids)
    return figures


def stranger_storm(site, args, ids):
    """While strangers hold what they took: an alarm client, and a storm of
    every sensor going DOWN."""
    alarms, item = start_alarm_client(site, args)
    try:
        figures = [item, raise_storm(site, args, ids, alarms)[1]]
    finally:
        alarms.release()
    clear_storm(site, args, ids)
    return figures


def vanished_phase(site, args):
    """One stranger takes what it may and is killed without closing its
    session; then a new alarm client, two clients of every value and the
    gateway's own client for a newly found sensor must all be served."""
    gateway, log = site.gateway, site.log
    stranger = Client("flood", site.endpoint,
                      stranger_options(args, STRANGER_KINDS, 4 * 3600), log)
    gateway.watch(args.flood_time + 30, lambda: stranger.find("items") is not None)
    took = stranger.find("items") or {}
    stranger.process.kill()
    stranger.process.wait()
    figures = [Figure("stranger took, then vanished",
                      f"{took.get('subscriptions')} subs, items {took.get('made')}, refusals {took.get('refusals')}",
                      "", None)]
    alarms, item = start_alarm_client(site, args)
    figures.append(item)
    values, _ = value_clients(gateway, site.endpoint, args, site.work, log, 2)
    try:
        for number, client in enumerate(values, 1):
            served, detail = value_result(client)
            figures.append(Figure(f"value client {number}: items", detail, "all Good with a value", served))
        figures += new_sensor_figures(site, args, alarms)
    finally:
        release_all(values + [alarms])
    return figures


def new_sensor_figures(site, args, alarms):
    """Tags the double's reserve sensor; once the gateway found it and its
    acknowledgement job had an update interval to start, the sensor goes
    DOWN: the alarm client must get its alarm, and an acknowledgement of its
    condition (with the EventId the condition holds, so that it does not
    hang on the alarm client's event) must reach the double through the
    gateway's own client."""
    new = args.sensors
    control(site.api_port, "POST", "object", {"id": sensor_id(new), "tags": ["bench"]})
    begin = time.monotonic()
    finder = Client("reader", site.endpoint, {"node": SERVER_TIME, "intervalMs": 60000,
                                              "readyMs": (args.tag_check + 120) * 1000,
                                              "waitFor": [value_node(new, 0)],
                                              "lifetimeMs": 4 * 3600 * 1000}, site.log)
    try:
        site.gateway.watch(args.tag_check + 120, lambda: finder.find("ready") is not None)
        ready = finder.find("ready") or {}
    finally:
        finder.release(timeout=30)
    if "ready" not in ready:
        return [Figure("new sensor found", f"not within {args.tag_check + 120} s: {ready}", "found", False)]
    figures = [Figure("new sensor found", f"after {time.monotonic() - begin:.0f} s", "found", True)]
    site.gateway.watch(args.update_interval + 5)
    return figures + acknowledgement_figures(site, args, alarms, new, "new sensor's")


def acknowledgement_figures(site, args, alarms, number, what):
    """Sensor `number` goes DOWN: the alarm client must get its alarm, and an
    acknowledgement of its condition (with the EventId the condition holds,
    so that it does not hang on the alarm client's event) must reach the
    double through the gateway's own client. The sensor stays DOWN."""
    _, storm = raise_storm(site, args, [sensor_id(number)], alarms)
    figures = [Figure(f"{what} alarm at the alarm client", storm.value, storm.target, storm.ok)]
    control(site.api_port, "POST", "acks/clear")
    deadline_s = 2 * args.update_interval + mevra_answer_s(site.api_port)
    condition = f"ns={NAMESPACE};s={sensor_id(number)}.SensorDown"
    answer = (alarms.ask(f"acknowledge {condition}", "acknowledged", 120) or {}).get("acknowledged", {})
    site.gateway.watch(deadline_s, lambda: sensor_id(number) in acknowledged_ids(site.api_port))
    arrived = sensor_id(number) in acknowledged_ids(site.api_port)
    figures.append(Figure(f"{what} acknowledgement at Mevra",
                          f"Call {answer.get('good', 0)} Good of {answer.get('asked', 0)} "
                          f"{answer.get('refused') or ''}, " + ("arrived" if arrived else "not arrived"),
                          f"arrived within {deadline_s:.1f} s", arrived))
    return figures


class UnactivatedSessions:
    """Channels from each of `sources`, `per_source` of them, on each of
    which a session is created every second and never activated, until
    stopped; a channel the server closes is opened again a second later.
    What the server answered, counted by status."""

    def __init__(self, port, sources, per_source):
        self.answers = collections.Counter()
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(port, source), daemon=True)
                        for source in sources for _ in range(per_source)]
        for thread in self.threads:
            thread.start()

    def _count(self, answer):
        with self.lock:
            self.answers[answer] += 1

    def _run(self, port, source):
        handle = 0
        while not self.stopped.is_set():
            try:
                channel = Channel(port, 10, source)
            except (OSError, ConnectionError, ValueError) as error:
                self._count(f"no channel ({error})")
                self.stopped.wait(1)
                continue
            try:
                while not self.stopped.is_set():
                    handle += 1
                    self._count(channel.create_session(handle, 3_600_000))
                    self.stopped.wait(1)
            except (OSError, ConnectionError, ValueError) as error:
                self._count(f"channel closed ({error})")
            finally:
                channel.close()

    def stop(self):
        self.stopped.set()
        for thread in self.threads:
            thread.join(timeout=30)
        with self.lock:
            return dict(self.answers)


def channels_from(address, ua_port):
    """The TCP connections from `address` to the server: its secure channels."""
    lines = subprocess.run(["ss", "-tnH", "state", "established", "src", address,
                            f"( dport = :{ua_port} )"], capture_output=True, text=True).stdout
    return len(lines.splitlines())


def own_client_ports(gateway_pid, ua_port):
    """The local ports of the gateway's own connections to its server."""
    lines = subprocess.run(["ss", "-tnpH", "state", "established", f"( dport = :{ua_port} )"],
                           capture_output=True, text=True).stdout.splitlines()
    return [line.split()[2].rsplit(":", 1)[1] for line in lines if f"pid={gateway_pid}," in line]


def sever_own_client(gateway_pid, ua_port):
    """Cuts the gateway's own client's connections to its server, as a
    network fault would (ss -K); how many it cut."""
    ports = own_client_ports(gateway_pid, ua_port)
    for port in ports:
        subprocess.run(["ss", "-K", "-tn", "state", "established", f"( sport = :{port} and dport = :{ua_port} )"],
                       check=True, capture_output=True)
    return len(ports)


def alarm_client_served(site, args, address):
    """A new alarm client from `address`: whether its event item was made,
    the time from its connection until then, and the client."""
    alarms, item = start_alarm_client(site, args, address)
    made = alarms.find("alarmItem") or {}
    return item.ok, made.get("servedMs"), item.value, alarms


def machine_peak(site, clients, seconds, done=lambda: False):
    """Watches for up to `seconds` (or until `done`): the most sessions above
    the idle server's and the most channels from MACHINE seen at once."""
    peak = [0, 0]

    def sample():
        sessions = site.reads.counts()[0] or 0
        peak[0] = max(peak[0], sessions - site.idle_counts[0])
        peak[1] = max(peak[1], channels_from(MACHINE, site.ua_port))
        return done()

    site.gateway.watch(seconds, sample)
    return peak


def reads_failed(reader, start):
    """How many of a tool's reads since `start` failed."""
    with reader.changed:
        return sum(1 for at, line in reader.lines if at >= start and "status" in line and line["status"] != "Good")


def sessions_phase(site, args):
    """Phase i: see the module's description."""
    figures = []
    served, idle_ms, value, alarms = alarm_client_served(site, args, ALARM_MACHINE)
    alarms.release()
    figures.append(Figure("idle: a new alarm client's event item", f"{value}, after {idle_ms} ms", "Good", served))
    idle_ms = max(idle_ms or 1, 1)

    values, within = value_clients(site.gateway, site.endpoint, args, site.work, site.log, 2, MACHINE)
    tools = [Client("reader", site.endpoint, {"node": SERVER_TIME, "intervalMs": 1000, "readyMs": 60000,
                                              "lifetimeMs": 4 * 3600 * 1000, **from_address(MACHINE)},
                    site.log) for _ in range(2)]
    machine_alarms, machine_item = start_alarm_client(site, args, MACHINE)
    machine = values + tools + [machine_alarms]
    attack = None
    holders = None
    try:
        peak = machine_peak(site, machine, 60, lambda: all(t.find("ready") for t in tools))
        settled = machine_peak(site, machine, 15)
        figures.append(Figure("one machine's clients: most sessions, channels at once",
                              f"{max(peak[0], settled[0])} sessions, {max(peak[1], settled[1])} channels "
                              f"(2 value clients, an alarm client, 2 tools)", "", None))
        attack_began = time.monotonic()
        attack = UnactivatedSessions(site.ua_port, UNACTIVATED_MACHINES, UNACTIVATED_CHANNELS)
        site.gateway.watch(10)
        holders = Client("holders", site.endpoint, {"count": HOLDERS, "keepMs": 2000, "retryMs": 1000,
                                                    "lifetimeMs": 4 * 3600 * 1000,
                                                    **from_address(HOLDERS_MACHINE)}, site.log)
        site.gateway.watch(30)
        held = holders.latest("held") or {}
        figures.append(Figure(f"{HOLDERS} live sessions of one machine: held, refused",
                              f"{held.get('held')} held, refused {held.get('refused')}", "", None))
        figures.append(Figure("activated sessions in the server while they hold on",
                              f"{site.reads.counts()[0]}", "", None))
        worst = 0
        outcomes = []
        for _ in range(3):
            served, ms, value, alarms = alarm_client_served(site, args, ALARM_MACHINE)
            outcomes.append(f"{value} after {ms} ms")
            worst = max(worst, ms if served and ms is not None else float("inf"))
            alarms.release()
        figures.append(Figure("a new alarm client from another machine, 3 times",
                              f"{'; '.join(outcomes)} ({worst / idle_ms:.1f} x idle)",
                              f"Good within {ALARM_SERVED_MS} ms", worst <= ALARM_SERVED_MS))
        cut_at = time.monotonic()
        cut = sever_own_client(site.gateway.process.pid, site.ua_port)
        site.gateway.watch(5)  # the client notices the cut before its new connection is looked for
        site.gateway.watch(120, lambda: own_client_ports(site.gateway.process.pid, site.ua_port))
        back = own_client_ports(site.gateway.process.pid, site.ua_port)
        figures.append(Figure("the own client's connection cut, then connected again",
                              f"{cut} cut, " + (f"back after {time.monotonic() - cut_at:.0f} s" if back else "not back"),
                              "back", bool(cut and back)))
        alarms, item = start_alarm_client(site, args, ALARM_MACHINE)
        try:
            figures += acknowledgement_figures(site, args, alarms, 0, "under the strangers: sensor 0's")
        finally:
            alarms.release()
        clear_storm(site, args, [sensor_id(0)])
        failed = sum(reads_failed(tool, attack_began) for tool in tools)
        figures.append(Figure("the machine's tools: reads failed under the strangers", f"{failed}", "0", failed == 0))
    finally:
        answers = attack.stop() if attack else {}
        if holders is not None:
            holders.release()
        release_all(machine)
    figures.append(Figure("sessions never activated: the server's answers", f"{answers}", "", None))
    figures.append(machine_item)
    for number, client in enumerate(values, 1):
        ok, detail = value_result(client)
        held = client.find("changesWhileHeld") or {}
        figures.append(Figure(f"the machine's value client {number}",
                              f"{detail}, {held.get('changesWhileHeld', '?')} changes while held",
                              "all Good with a value, changes while held",
                              ok and within and held.get("changesWhileHeld", 0) > 0))
    return figures



PHASE_NAMES = {"a": "a: 1 flood", "b": f"b: {FLOOD_CLIENTS} flood", "c": f"c: {WRITERS} x 200 MB",
               "d": "d: legitimate", "e": "e: alarm client", "f": "f: 1 stranger+storm",
               "g": f"g: {FLOOD_CLIENTS} strangers+storm", "h": "h: after vanished",
               "i": "i: sessions, channels", "j": "j: 1 hoarder", "k": f"k: {FLOOD_CLIENTS} hoarders", "l": "l: 1 hoarder, 32 KB"}


def run_phase(phase, site, args, ids):
    """What the phase's clients got, details, a note, whether the
    legitimate clients were served (None where none ran), and the figures."""
    gateway, endpoint, log = site.gateway, site.endpoint, site.log
    if phase in "ab":
        count = 1 if phase == "a" else FLOOD_CLIENTS
        obtained, details, note, _ = flood_phase(gateway, endpoint, args, count, log)
        return obtained, details, note, None, []
    if phase == "c":
        return (*write_phase(gateway, site.ua_port, args), None, [])
    if phase == "d":
        return (*legit_phase(gateway, endpoint, args, site.work, log), [])
    if phase == "e":
        figures = alarm_phase(site, args, ids)
        return "1 alarm client", [], "", all(f.ok is not False for f in figures), figures
    if phase in "fg":
        count = 1 if phase == "f" else FLOOD_CLIENTS
        obtained, details, note, figures = flood_phase(gateway, endpoint, args, count, log, STRANGER_KINDS,
                                                       lambda: stranger_storm(site, args, ids))
        return obtained, details, note, None, figures
    if phase == "h":
        figures = vanished_phase(site, args)
        return "1 vanished, 4 clients", [], "", all(f.ok is not False for f in figures), figures
    if phase in "jkl":
        count = FLOOD_CLIENTS if phase == "k" else 1
        more = {"eventMessages": HOARDER_MESSAGES, "refresh": True, "publishes": HOARDER_PUBLISHES,
                "smallestHello": phase == "l"}
        obtained, details, note, _ = flood_phase(gateway, endpoint, args, count, log, STRANGER_KINDS, more=more)
        return obtained, details, note, None, []
    figures = sessions_phase(site, args)
    return "strangers' sessions", [], "", all(f.ok is not False for f in figures), figures


def print_figures(name, figures):
    print(f"\n{name}")
    print(f"  {'figure':52} {'target':44} {'':4}  value")
    for figure in figures:
        verdict = "" if figure.ok is None else "ok" if figure.ok else "FAIL"
        print(f"  {figure.name:52} {figure.target:44} {verdict:4}  {figure.value}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sensors", type=int, default=10000)
    parser.add_argument("--hold", type=int, default=60, help="seconds the clients hold what they got")
    parser.add_argument("--phases", default="abcdefghijkl", help="the phases to run, of abcdefghijkl")
    parser.add_argument("--program", type=Path, help="this gateway instead of the Release build")
    parser.add_argument("--max-items", type=int, default=250000, help="items of one flooding client")
    parser.add_argument("--max-growth", type=float, default=2048, help="MB of growth that ends a phase")
    parser.add_argument("--flood-time", type=int, default=180, help="seconds a client floods at most")
    parser.add_argument("--update-interval", type=int, default=30, help="the gateway's, in seconds")
    parser.add_argument("--tag-check", type=int, default=60, help="the gateway's tag check interval, s")
    parser.add_argument("--refresh-wait", type=int, default=120, help="seconds to wait for RefreshEnd")
    args = parser.parse_args()
    if not set(args.phases) <= set(PHASE_NAMES):
        parser.error("--phases takes letters of abcdefghijkl")

    ids = [sensor_id(s) for s in range(args.sensors)]
    rows = []
    tables = []
    log_tables = []
    with running_site(args, "flood-", SERVER_TIME, reserve=1, update_interval=args.update_interval,
                      tag_check_interval=args.tag_check) as site:
        gateway, reads = site.gateway, site.reads
        idle_ms, idle_counts = site.idle_ms, site.idle_counts
        rows.append(("idle", "reader only", 0.0, 0.0, 1.0, gateway.baseline, idle_ms, 1.0,
                     "reads" + (" FAIL" if site.idle_failed else " ok")))
        print(f"idle: {gateway.baseline:.1f} MB resident, worst read {idle_ms:.0f} ms, "
              f"{idle_counts[0]} sessions and {idle_counts[1]} subscriptions in the server", flush=True)

        log = GatewayLog(site.work / "gateway.log")
        for phase in args.phases:
            gateway.peak = at_start = gateway.check()
            started = time.monotonic()
            log_start = log.offset()
            name = PHASE_NAMES[phase]
            obtained, details, note, served, figures = run_phase(phase, site, args, ids)
            worst_ms, failed = reads.worst(started, time.monotonic())
            log_kinds = log.kinds(log_start), time.monotonic() - started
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
                figures.append(Figure("peak growth over the idle gateway", f"{growth:.1f} MB",
                                      f"<= {TARGETS_MB[phase]} MB", growth <= TARGETS_MB[phase]))
            if served is not None:
                verdicts.append("served " + ("ok" if served else "FAIL"))
            verdicts.append("reads " + ("ok" if not failed else f"FAIL ({failed})"))
            if figures:
                figures.append(Figure("another session's worst read", f"{worst_ms:.0f} ms ({worst_ms / idle_ms:.1f} x idle)",
                                      f"<= {READ_LIMIT_MS} ms", not failed))
                tables.append((name, figures))
                print_figures(name, figures)
            rows.append((name, obtained, growth, gateway.peak - at_start,
                         gateway.peak / gateway.baseline, settled, worst_ms,
                         worst_ms / idle_ms, ", ".join(verdicts)))
            print(f"{name}: {obtained}; peak growth {growth:.1f} MB over idle, "
                  f"{gateway.peak - at_start:.1f} MB over the phase's start, settled at {settled:.1f} MB, "
                  f"worst read {worst_ms:.0f} ms" + (f"; {note}" if note else ""), flush=True)
            for detail in details:
                print(f"    {detail}", flush=True)
            print_log_kinds(name, *log_kinds)
            log_tables.append((name, log_kinds))

    print(f"\n{args.sensors} sensors x {CHANNELS} channels, hold {args.hold} s, update interval "
          f"{args.update_interval} s, baseline {gateway.baseline:.1f} MB resident, idle worst read {idle_ms:.0f} ms")
    print("peak +MB is over the idle baseline, +MB start over the memory the phase began with")
    print(f"{'phase':22} {'obtained':26} {'peak +MB':>8} {'+MB start':>9} {'peak/idle':>9} "
          f"{'settled MB':>10} {'worst read ms':>13} {'/idle':>7}  targets")
    for name, obtained, growth, own, ratio, settled, worst, worst_ratio, verdict in rows:
        print(f"{name:22} {obtained:26} {growth:8.1f} {own:9.1f} {ratio:9.2f} {settled:10.1f} "
              f"{worst:13.0f} {worst_ratio:7.1f}  {verdict}")
    for name, figures in tables:
        print_figures(name, figures)
    for name, (counts, seconds) in log_tables:
        print_log_kinds(name, counts, seconds)


if __name__ == "__main__":
    main()
