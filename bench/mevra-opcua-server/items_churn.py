#!/usr/bin/env python3
"""A stranger making and deleting monitored items, and linking them, against the idle gateway of the same run.

The API test double serves --sensors sensors with 5 channels each; the gateway
(a Release build) publishes them on an unencrypted endpoint. Once the last
sensor's values are readable and the memory has settled, a reader reads the
server's time every 250 ms, idle for a while and then through these phases,
each one anonymous client in a subscription without Publish:

  a  makes items on the server's time, sampled as fast and queued as deep as
     it may ask, as many a request as the server's operation limit says,
     until the server refuses more, then deletes them as many a request,
     oldest first; again until it has made and deleted --items;
  b  the same with every item at an interval of its own, so that no sampling
     timer can share another's time;
  c  the same with event items on the Server object;
  d  makes as many items as the server gives it and sends one SetTriggering
     with as many links as a request may name;
  e  makes as many items as the server gives it, in the sampling mode, and
     links every one to --links others, so that each sample of an item
     queues a notification of each item it links (the stranger's worst case
     of triggering), then holds them for --hold seconds.

At the end of each phase the client closes its session, which deletes what it
still holds. The table shows for each phase what the client got, the peak
growth of the gateway's resident memory over the phase's start (for phase d
also over the moment before its one request), and the reader's worst latency
while the client worked, while it held and while its session closed, with
the ratio of the worst to the idle one; and whether the targets hold: a read
is answered within 1 s while the client makes and deletes items (phases a to
c), and one SetTriggering (phase d) grows memory by at most 64 MB.

    bench/mevra-opcua-server/items_churn.py [--sensors 10000] [--items 100000]
        [--links 64] [--hold 30] [--phases abcde] [--program PATH]

A script, not a test: it runs for minutes and its figures vary between runs.
"""
import argparse
import time
from pathlib import Path

from flood import CHANNELS, Client, running_site

READ_TARGET_MS = 1000
REQUEST_TARGET_MB = 64
SERVER_TIME = "i=2258"
PHASES = {
    "a": ("a: churn, one interval", "churn", {"kind": "time"}),
    "b": ("b: churn, own intervals", "churn", {"kind": "own-interval"}),
    "c": ("c: churn, event items", "churn", {"kind": "event"}),
    "d": ("d: one SetTriggering", "trigger", {}),
    "e": ("e: every item linked", "trigger", {"all": True, "sampling": True}),
}
# Seconds the trigger client waits between making its items and linking them,
# so that the memory before its requests can settle and be read.
SETTLE_S = 15


class Phase:
    """One phase's client: its lines and the moments that divide its run."""

    def __init__(self, gateway, endpoint, args, log, role, options):
        self.gateway = gateway
        options = dict(options, items=args.items, lifetimeMs=3 * 3600 * 1000,
                       sessionTimeoutMs=3600 * 1000, transactionMs=600000,
                       linkAfterMs=SETTLE_S * 1000)
        if options.get("all"):
            options["links"] = args.links
        self.before_request_mb = None
        self.started = time.monotonic()
        self.client = Client(role, endpoint, options, log)
        done = "linked" if role == "trigger" else "deleted"
        try:
            if role == "trigger":
                within = gateway.watch(3 * 3600, lambda: self.client.find("made") is not None)
                # The moment before the links: the memory the items took has settled.
                self.before_request_mb = gateway.settle(SETTLE_S - 2)
                gateway.peak = self.before_request_mb
            within = gateway.watch(3 * 3600, lambda: self.client.find(done) is not None)
            self.worked = time.monotonic()
            if within and options.get("all"):
                within = gateway.watch(args.hold)
            self.held = time.monotonic()
        finally:
            self.client.release()
        self.closed = time.monotonic()
        with self.client.changed:
            self.lines = [line for _, line in self.client.lines]
        self.note = "" if within else f"stopped at {args.max_growth} MB growth"

    def result(self):
        result = {}
        for line in self.lines:
            result.update(line)
        return result


def describe(result):
    if "error" in result:
        return f"error {result['error']}"
    if "linked" in result:
        return (f"{result.get('made')} items, links answered {result['linked']} in "
                f"{result['requestsMs'] / 1000:.1f} s, worst request {result['worstRequestMs']} ms")
    if "deleted" in result:
        return (f"{result['made']} made and {result['deleted']} deleted in {result['fills']} fills, "
                f"{result['refused']} refused, requests {result['createMs'] / 1000:.1f} s making and "
                f"{result['deleteMs'] / 1000:.1f} s deleting, worst request {result['worstRequestMs']} ms")
    return f"no result: {result}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sensors", type=int, default=10000)
    parser.add_argument("--items", type=int, default=100000, help="items a phase makes at most")
    parser.add_argument("--links", type=int, default=64, help="links of every item in phase e")
    parser.add_argument("--hold", type=int, default=30, help="seconds phase e holds its links")
    parser.add_argument("--phases", default="abcde", help="the phases to run, of abcde")
    parser.add_argument("--program", type=Path, help="this gateway instead of the Release build")
    parser.add_argument("--max-growth", type=float, default=2048, help="MB of growth that ends a phase")
    args = parser.parse_args()
    if not set(args.phases) <= set(PHASES):
        parser.error("--phases takes letters of abcde")

    rows = []
    with running_site(args, "items-churn-", SERVER_TIME) as site:
        gateway, reads, idle_ms = site.gateway, site.reads, site.idle_ms
        print(f"idle: {gateway.baseline:.1f} MB resident, worst read {idle_ms:.0f} ms", flush=True)

        for letter in args.phases:
            name, role, options = PHASES[letter]
            gateway.peak = at_start = gateway.check()
            phase = Phase(gateway, site.endpoint, args, site.log, role, options)
            growth = gateway.peak - at_start
            request_growth = (gateway.peak - phase.before_request_mb
                              if phase.before_request_mb is not None else None)
            reads.wait_counts(gateway, site.idle_counts, 120)
            worst = [reads.worst(start, end)[0] for start, end in
                     ((phase.started, phase.worked), (phase.worked, phase.held),
                      (phase.held, time.monotonic()))]
            settled = gateway.settle()
            verdicts = []
            if letter in "abc":
                verdicts.append("reads " + ("ok" if max(worst) <= READ_TARGET_MS else "FAIL"))
            if letter == "d":
                verdicts.append(f"request <= {REQUEST_TARGET_MB} MB " +
                                ("ok" if request_growth <= REQUEST_TARGET_MB else "FAIL"))
            rows.append((name, growth, request_growth, settled, worst, max(worst) / idle_ms,
                         ", ".join(verdicts)))
            print(f"{name}: {describe(phase.result())}; {phase.worked - phase.started:.0f} s, "
                  f"peak growth {growth:.1f} MB"
                  + (f" ({request_growth:.1f} MB over the moment before the request)"
                     if request_growth is not None else "")
                  + f", settled at {settled:.1f} MB, worst read {worst[0]:.0f} ms working, "
                  f"{worst[1]:.0f} ms holding, {worst[2]:.0f} ms closing"
                  + (f"; {phase.note}" if phase.note else ""), flush=True)

    print(f"\n{args.sensors} sensors x {CHANNELS} channels, baseline {gateway.baseline:.1f} MB "
          f"resident, idle worst read {idle_ms:.0f} ms")
    print("worst read ms while the client works, holds, and closes its session")
    print(f"{'phase':26} {'peak +MB':>8} {'request':>8} {'settled MB':>10} {'work':>6} {'hold':>6} "
          f"{'close':>6} {'/idle':>7}  targets")
    for name, growth, request_growth, settled, worst, ratio, verdict in rows:
        request = f"{request_growth:8.1f}" if request_growth is not None else f"{'':8}"
        print(f"{name:26} {growth:8.1f} {request} {settled:10.1f} {worst[0]:6.0f} {worst[1]:6.0f} "
              f"{worst[2]:6.0f} {ratio:7.1f}  {verdict}")


if __name__ == "__main__":
    main()
