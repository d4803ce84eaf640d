#!/usr/bin/env python3
"""Soak benchmark: quenvar's memory, threads and open files under a long stretch of page traffic.

Started by `scripts/bench.sh --soak`; it can also be run alone:

    python3 bench/soak_bench.py                 # a 10-minute soak
    python3 bench/soak_bench.py --minutes 2     # a short one

It serves 200 files of random bytes from its own nginx on 127.0.0.1 (a free port), throttled to
48 KiB/s per connection, and starts quenvar with --no-ui in a temporary home. Through the API it
sets up three queues (2, 3 and 4 downloads at once), adds the 200 downloads spread over them
(sizes drawn so that transfers go on for the whole soak, a few small ones among them) and
starts the queues. Then, for the soak's length, it polls "/api/state" every 800 ms with the
event cursor as the page does and, at a steady rate, pauses and resumes downloads one at a
time and several at once, turns turbo on and off, and now and then stops and starts a queue;
the choices come from a seeded generator (the seed is printed; --seed repeats the files and
the stream of choices, though the states they meet depend on timing).

After the soak the throttle is lifted for new requests, everything is resumed and the run waits
until every download has completed; then it rests for a minute with no traffic at all, not even
polls. It prints quenvar's resident memory (VmRSS), threads and open file descriptors (with its
sockets by kind) from /proc when the list is in place, every minute, once all downloads have
completed and after the rest; then the SHA-256 of every downloaded file against the served one
and a summary of the figures.

The whole run happens in a private network namespace that holds only the loopback interface
(it needs root, or --host-network with port 6874 free): nothing leaves the machine and
quenvar's fixed API port cannot clash with another instance. nginx and quenvar are ended by
their PIDs on every exit, Ctrl+C and failures included, and the temporary folder is removed.
The exit status is 0 when every file is correct, 1 when a file is wrong or missing or the
program failed, 2 when the benchmark could not run.
"""

import argparse
import collections
import hashlib
import math
import os
import random
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time

from benchlib import (KIB, MIB, QUENVAR_PORT, Api, ApiError, BenchError, Child, Nginx, Stop,
                      enter_private_network, read_text, start_quenvar, tail, write_random)

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MB = 1e6

DOWNLOADS = 200
SMALL = 8  # downloads of 1 to 400 KiB among them
RATE_KIB = 48  # nginx's limit per connection during the soak
CONNS = 8
QUEUES = (("soak1", "Soak 1", 2), ("soak2", "Soak 2", 3), ("soak3", "Soak 3", 4))
# The share of the throttled rate that the queues reach while the actions go on (0.85 to 0.95
# measured); the files add up to what they fetch in LOAD times the soak, so it ends with work
# left.
ACTIVITY = 0.85
LOAD = 1.25
POLL_S = 0.8  # the page's polling period
STALL_S = 180  # the drain gives up when no byte arrives for this long


class Failure(Exception):
    """The run went wrong after it started (the program died, downloads never completed)."""


# ---------------------------------------------------------------------------------------------
# The API


class Poller(threading.Thread):
    """Calls "/api/state?ev=<cursor>" every 800 ms on its own connection; a tick that finds the
    previous call still running is skipped, as on the page."""

    def __init__(self, token):
        super().__init__(daemon=True)
        self.api = Api(token)
        self.cursor = 0
        self.state = None
        self.times = []  # seconds per call
        self.failures = 0
        self.last_failure = ""
        self.events = collections.Counter()
        self.halt = threading.Event()

    def poll(self):
        start = time.perf_counter()
        try:
            state = self.api.call(f"/api/state?ev={self.cursor}")
        except ApiError as e:
            self.failures += 1
            self.last_failure = str(e)
            return
        self.times.append(time.perf_counter() - start)
        for ev in state.get("events") or ():
            self.events[ev.get("type", "?")] += 1
        self.cursor = state.get("evSeq", self.cursor)
        self.state = state

    def run(self):
        due = time.monotonic()
        while not self.halt.is_set():
            self.poll()
            due += POLL_S
            now = time.monotonic()
            if due < now:
                due = now + POLL_S - (now - due) % POLL_S
            self.halt.wait(due - now)

    def stop(self):
        self.halt.set()
        self.join(timeout=35)
        self.api.close()


# ---------------------------------------------------------------------------------------------
# The program's figures from /proc


TCP_STATES = {"01": "established", "08": "close-wait"}


def tcp_sockets(pid):
    """inode -> (local port, remote port, state name) for the TCP sockets of pid's namespace."""
    out = {}
    for name in ("tcp", "tcp6"):
        for line in read_text(f"/proc/{pid}/net/{name}").splitlines()[1:]:
            f = line.split()
            if len(f) < 10:
                continue
            lport = int(f[1].rsplit(":", 1)[1], 16)
            rport = int(f[2].rsplit(":", 1)[1], 16)
            out[f[9]] = (lport, rport, TCP_STATES.get(f[3], "other"))
    return out


def unix_sockets(pid):
    return {line.split()[6] for line in read_text(f"/proc/{pid}/net/unix").splitlines()[1:]
            if len(line.split()) > 6}


class Figures:
    def __init__(self, pid, nginx_port):
        status = read_text(f"/proc/{pid}/status")
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        self.rss = int(fields.get("VmRSS", "0 kB").split()[0]) * KIB
        self.threads = int(fields.get("Threads", "0"))
        self.fds = 0
        self.sockets = collections.Counter()
        tcp = tcp_sockets(pid)
        unix = unix_sockets(pid)
        try:
            names = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            names = []
        for fd in names:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue  # closed meanwhile
            self.fds += 1
            if not target.startswith("socket:["):
                continue
            inode = target[8:-1]
            lport, rport, state = tcp.get(inode, (0, 0, None))
            if inode in unix:
                self.sockets["unix"] += 1
            elif rport == nginx_port:
                self.sockets[f"nginx {state}"] += 1
            elif lport == QUENVAR_PORT and state is not None:
                self.sockets["api listen" if rport == 0 else f"api {state}"] += 1
            else:
                self.sockets["other"] += 1

    def line(self):
        socks = ", ".join(f"{n} {k}" for k, n in sorted(self.sockets.items()))
        return (f"rss {self.rss / MB:6.1f} MB, threads {self.threads:3d}, fds {self.fds:4d}"
                f" (sockets: {socks or 'none'})")


# ---------------------------------------------------------------------------------------------
# Files


def plan_sizes(rng, seconds):
    """DOWNLOADS sizes, shuffled: SMALL of 1 to 400 KiB, the rest spread over a factor of 30 on
    a log scale and scaled so that the queues, all slots busy, need about LOAD times `seconds`
    to fetch them at the throttled rate. They never shrink below a spread of about 130 KiB to
    4 MiB, so that short soaks too have downloads on every connection."""
    small = [rng.randint(1, 400) * KIB + rng.randint(0, KIB - 1) for _ in range(SMALL)]
    weights = [math.exp(rng.uniform(0, math.log(30))) for _ in range(DOWNLOADS - SMALL)]
    jitter = [rng.randint(0, 4095) for _ in weights]
    order = list(range(DOWNLOADS))
    rng.shuffle(order)
    sizes = small
    scale = MIB
    for _ in range(6):  # the rate depends on the sizes through the connection counts
        sizes = small + [max(200 * KIB, int(w * scale)) + j for w, j in zip(weights, jitter)]
        want = expected_rate(sizes) * seconds * LOAD
        scale *= max(0.0, want - sum(small)) / max(1, sum(sizes) - sum(small))
        scale = max(scale, 4 * MIB / 30)
    return [sizes[i] for i in order]


def expected_rate(sizes):
    """Bytes per second of all queues' slots busy: a download gets one connection per 512 KiB,
    at most CONNS, each throttled to RATE_KIB; ACTIVITY allows for pauses and changes."""
    slots = sum(q[2] for q in QUEUES)
    conns = [max(1, min(CONNS, s // (512 * KIB))) for s in sizes]
    seconds_per_conn = sum(s / c for s, c in zip(sizes, conns))
    return ACTIVITY * slots * RATE_KIB * KIB * sum(sizes) / seconds_per_conn


def sha256_file(path):
    digest = hashlib.sha256()
    try:
        with open(path, "rb", buffering=0) as f:
            buf = bytearray(4 * MIB)
            while n := f.readinto(buf):
                digest.update(memoryview(buf)[:n])
    except OSError:
        return None
    return digest.hexdigest()


# ---------------------------------------------------------------------------------------------
# The soak


class Soak:
    def __init__(self, args, base, rng):
        self.args = args
        self.base = base
        self.rng = rng
        self.home = os.path.join(base, "home")
        self.downloads = os.path.join(self.home, "Downloads")
        self.logs = os.path.join(base, "logs")
        for d in (self.downloads, self.logs):
            os.makedirs(d, exist_ok=True)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.lower().endswith("_proxy") and not k.startswith("XDG_")}
        self.nginx = Nginx(base, self.env)
        self.files = os.path.join(self.nginx.www, "files")
        self.fast_flag = os.path.join(self.nginx.dir, "fast")
        # The rate is chosen per request: once the flag file exists, new requests run unthrottled.
        self.nginx.locations = (
            f"    set $soak_rate {RATE_KIB}k;\n"
            f'    if (-f "{self.fast_flag}") {{ set $soak_rate 0; }}\n'
            "    location /files/ { limit_rate $soak_rate; }\n")
        self.child = None
        self.api = None
        self.poller = None
        self.expected = {}  # path on nginx -> (size, sha256)
        self.urls = {}  # url -> path on nginx
        self.samples = []  # (label, Figures)
        self.ops = collections.Counter()
        self.soak_ops = None  # the actions of the soak itself, without the drain's
        self.action_failures = 0
        self.resumed_errors = 0
        self.errors_seen = collections.Counter()

    # -- set-up -------------------------------------------------------------------------------

    def make_files(self):
        os.makedirs(self.files)
        sizes = plan_sizes(self.rng, self.args.minutes * 60)
        start = time.perf_counter()
        for i, size in enumerate(sizes):
            name = f"soak-{i:03d}.bin"
            digest = write_random(os.path.join(self.files, name), size)
            self.expected[f"/files/{name}"] = (size, digest)
        print(f"files: {DOWNLOADS}, {sum(sizes) / MIB:.0f} MiB in all, {min(sizes) / KIB:.0f} KiB"
              f" to {max(sizes) / MIB:.1f} MiB, written in {time.perf_counter() - start:.1f} s; "
              f"nginx sends {RATE_KIB} KiB/s per connection, about "
              f"{expected_rate(sizes) / MIB:.1f} MiB/s expected", flush=True)

    def start_program(self):
        self.child, self.api = start_quenvar(os.path.abspath(self.args.binary), self.home,
                                             self.env, os.path.join(self.logs, "quenvar.log"))
        return self.api.headers["X-Token"]

    def configure(self):
        state = self.api.call("/api/state?ev=0")
        cfg = state["config"]
        cfg.update(baseDir=self.downloads, maxConcurrent=sum(q[2] for q in QUEUES), conns=CONNS,
                   speedLimitKB=0, proxyMode="none", afterAll="none")
        cfg["queues"] = [{"id": qid, "name": name, "maxParallel": par, "schedule": False,
                          "startAt": "", "stopAt": "", "days": None, "action": "none"}
                         for qid, name, par in QUEUES]
        self.api.call("/api/config", cfg)
        got = self.api.call("/api/state?ev=0")["config"]
        if [q["id"] for q in got["queues"]] != [q[0] for q in QUEUES]:
            raise BenchError(f"the queues were not taken: {got['queues']}")

    def add_downloads(self):
        # Shares in proportion to the queues' parallel limits, so they run dry together.
        pattern = [i for i, q in enumerate(QUEUES) for _ in range(q[2])]
        items = [[] for _ in QUEUES]
        for i, path in enumerate(sorted(self.expected)):
            items[pattern[i % len(pattern)]].append({"url": self.nginx.url(path)})
        added = 0
        for (qid, _, _), its in zip(QUEUES, items):
            reply = self.api.call("/api/add", {"items": its, "start": False, "queue": qid})
            added += reply["added"]
        if added != DOWNLOADS:
            raise BenchError(f"quenvar added {added} of {DOWNLOADS} downloads")
        self.urls = {self.nginx.url(p): p for p in self.expected}
        print("queues: " + ", ".join(f"{qid} ({par} at once) {len(its)} downloads"
                                     for (qid, _, par), its in zip(QUEUES, items)), flush=True)

    # -- figures ------------------------------------------------------------------------------

    def sample(self, label, extra=""):
        self.check_alive()
        fig = Figures(self.child.pid, self.nginx.port)
        self.samples.append((label, fig))
        print(f"  {label:<11} {fig.line()}{extra}", flush=True)
        return fig

    def check_alive(self):
        if self.child.poll() is not None:
            raise Failure(f"quenvar exited with {self.child.status}:\n{self.child.log_tail()}")
        if self.nginx.child.poll() is not None:
            raise Failure(f"nginx exited with {self.nginx.child.status}:\n"
                          f"{tail(self.nginx.error_log, 10)}")

    def progress(self, state, fetched_before, seconds):
        """Counts by status and the mean rate since the previous line."""
        dls = state["downloads"]
        counts = collections.Counter(d["status"] for d in dls)
        fetched = sum(d["dl"] for d in dls)
        rate = (fetched - fetched_before) / seconds if seconds > 0 else 0
        order = ("completed", "downloading", "queued", "paused", "error")
        text = ", ".join(f"{counts[s]} {s}" for s in order if counts[s])
        return fetched, f"; {text}; {rate / MIB:.2f} MiB/s"

    def latest(self):
        """The poller's newest state (waits for the first one)."""
        deadline = time.monotonic() + 30
        while self.poller.state is None:
            self.check_alive()
            if time.monotonic() > deadline:
                raise Failure(f"no state reply in 30 s: {self.poller.last_failure}")
            time.sleep(0.05)
        return self.poller.state

    # -- actions ------------------------------------------------------------------------------

    def act(self, op, ids=(), queue=""):
        self.ops[op if len(ids) <= 1 else f"{op} several"] += 1
        try:
            self.api.call("/api/action", {"ids": list(ids), "op": op, "queue": queue})
        except ApiError as e:
            self.action_failures += 1
            print(f"  action {op} failed: {e}", flush=True)

    def random_action(self, state):
        """One action chosen at random among those that have something to act on; resuming
        weighs more when many downloads are paused, so the list keeps moving."""
        dls = [d for d in state["downloads"] if d["status"] != "completed"]
        moving = [d["id"] for d in dls if d["status"] in ("downloading", "queued")]
        running = [d["id"] for d in dls if d["status"] == "downloading"]
        stopped = [d["id"] for d in dls if d["status"] in ("paused", "error")]
        turbo = [d["id"] for d in dls if d["turbo"]]
        plain = [d["id"] for d in dls if not d["turbo"]]
        started = state.get("running") or {}
        waiting = {d["queue"] for d in dls if d["status"] == "queued"}
        idle_queues = [q[0] for q in QUEUES if not started.get(q[0]) and q[0] in waiting]
        busy_queues = [q[0] for q in QUEUES if started.get(q[0])]
        resume = 2 if len(stopped) > 12 else 1
        rng = self.rng
        choices = [
            (30 if moving else 0, lambda: self.act("pause", [rng.choice(running or moving)])),
            (8 if len(moving) > 1 else 0,
             lambda: self.act("pause", rng.sample(moving, min(len(moving), rng.randint(2, 6))))),
            (30 * resume if stopped else 0, lambda: self.act("start", [rng.choice(stopped)])),
            (8 * resume if len(stopped) > 1 else 0,
             lambda: self.act("start", rng.sample(stopped, min(len(stopped), rng.randint(2, 6))))),
            (4 if plain and len(turbo) < 2 else 0, lambda: self.act("turbo", [rng.choice(plain)])),
            (4 if turbo else 0, lambda: self.act("unturbo", [rng.choice(turbo)])),
            (2 if busy_queues else 0,
             lambda: self.act("stopQueue", queue=rng.choice(busy_queues))),
            (8 if idle_queues else 0,
             lambda: self.act("startQueue", queue=rng.choice(idle_queues))),
        ]
        weights = [w for w, _ in choices]
        if sum(weights) == 0:
            return
        rng.choices([f for _, f in choices], weights)[0]()

    # -- phases -------------------------------------------------------------------------------

    def soak(self):
        minutes = self.args.minutes
        interval = 60.0 / self.args.actions_per_minute
        print(f"\nsoak: {minutes:g} min, an action every {interval:.1f} s, state polled every "
              f"{POLL_S * 1000:.0f} ms", flush=True)
        for qid, _, _ in QUEUES:
            self.act("startQueue", queue=qid)
        start = time.monotonic()
        end = start + minutes * 60
        next_action = start + interval
        minute = 1
        next_sample = start + 60
        fetched, last = 0, start
        while True:
            now = time.monotonic()
            if now >= next_sample or now >= end:
                fetched, extra = self.progress(self.latest(), fetched, now - last)
                last = now
                self.sample(f"minute {min(minute, math.ceil(minutes))}", extra)
                minute += 1
                next_sample += 60
                if now >= end:
                    break
            if now >= next_action:
                self.check_alive()
                self.random_action(self.latest())
                next_action += interval
            time.sleep(max(0.0, min(next_action, next_sample, end) - time.monotonic()))
        self.soak_ops = collections.Counter(self.ops)
        state = self.latest()
        left = sum(1 for d in state["downloads"] if d["status"] != "completed")
        total = sum(s for s, _ in self.expected.values())
        fetched = sum(d["dl"] for d in state["downloads"])
        print(f"end of soak: {left} downloads not completed, {fetched / MIB:.0f} of "
              f"{total / MIB:.0f} MiB fetched", flush=True)

    def drain(self):
        """Lifts the throttle for new requests, resumes everything and waits for completion."""
        print("\ndrain: throttle lifted for new requests, every download resumed", flush=True)
        with open(self.fast_flag, "w"):
            pass
        start = time.monotonic()
        deadline = start + self.args.drain_minutes * 60
        next_line = start + 60
        fetched, last = sum(d["dl"] for d in self.latest()["downloads"]), start
        moved, moved_at = -1, start
        while True:
            self.check_alive()
            state = self.latest()
            dls = state["downloads"]
            if all(d["status"] == "completed" for d in dls):
                break
            now = time.monotonic()
            progress = (sum(d["dl"] for d in dls), sum(d["status"] == "completed" for d in dls))
            if progress != moved:
                moved, moved_at = progress, now
            if now > deadline or now - moved_at > STALL_S:
                counts = collections.Counter(d["status"] for d in dls)
                why = (f"within {self.args.drain_minutes:g} min after the soak" if now > deadline
                       else f"and nothing moved for {STALL_S} s")
                raise Failure(f"not all downloads completed {why}: {dict(counts)}")
            stopped = [d["id"] for d in dls if d["status"] in ("paused", "error")]
            for d in dls:
                if d["status"] == "error":
                    self.resumed_errors += 1
                    self.errors_seen[d["error"]] += 1
            if stopped:
                self.act("start", stopped)
            started = state.get("running") or {}
            for qid in {d["queue"] for d in dls if d["status"] == "queued"}:
                if not started.get(qid):
                    self.act("startQueue", queue=qid)
            if now >= next_line:
                fetched, extra = self.progress(state, fetched, now - last)
                last = now
                self.sample(f"drain {int((now - start) // 60)} min", extra)
                next_line += 60
            time.sleep(2)
        print(f"all {DOWNLOADS} downloads completed {time.monotonic() - start:.0f} s after the "
              "soak", flush=True)

    def verify(self, state):
        good = 0
        problems = []
        seen = set()
        for d in state["downloads"]:
            path = self.urls.get(d["url"])
            if path is None:
                problems.append(f"unknown download {d['url']}")
                continue
            seen.add(path)
            size, digest = self.expected[path]
            local = os.path.join(d["dir"], d["name"])
            got = sha256_file(local)
            if got == digest:
                good += 1
            else:
                have = os.path.getsize(local) if os.path.exists(local) else None
                problems.append(f"{d['name']}: {'missing' if have is None else 'differs'} "
                                f"(status {d['status']}, {have} of {size} bytes)")
        problems += [f"{p}: not in the list" for p in sorted(set(self.expected) - seen)]
        names = {d["name"] for d in state["downloads"]}
        stray = sorted(n for n in os.listdir(self.downloads) if n not in names)
        print(f"\n{good}/{DOWNLOADS} files correct (SHA-256 against the served file)")
        for p in problems[:20]:
            print(f"  {p}")
        if stray:
            print(f"  files left in Downloads beside the list: {len(stray)}, e.g. {stray[:5]}")
        return good == DOWNLOADS and not problems

    def summary(self, ok):
        figs = dict(self.samples)
        first = figs.get("start")
        rest = figs.get("after rest")
        print("\nsummary")
        if first and rest:
            print(f"  RSS: start {first.rss / MB:.1f} MB, after rest {rest.rss / MB:.1f} MB "
                  f"({(rest.rss - first.rss) / MB:+.1f} MB); highest seen "
                  f"{max(f.rss for _, f in self.samples) / MB:.1f} MB")
            print(f"  fds: start {first.fds}, after rest {rest.fds} ({rest.fds - first.fds:+d}); "
                  f"threads: start {first.threads}, after rest {rest.threads} "
                  f"({rest.threads - first.threads:+d})")
            print(f"  sockets after rest: "
                  f"{', '.join(f'{n} {k}' for k, n in sorted(rest.sockets.items())) or 'none'}")
        p = self.poller
        if p and p.times:
            ms = sorted(t * 1000 for t in p.times)
            print(f"  state polls: {len(ms)}, median {statistics.median(ms):.1f} ms, 99th "
                  f"percentile {ms[int(len(ms) * 0.99)]:.1f} ms, longest {ms[-1]:.1f} ms; "
                  f"{p.failures} failed")
            print(f"  events seen: {dict(sorted(p.events.items())) or 'none'}")
        ops = self.soak_ops if self.soak_ops is not None else self.ops
        print(f"  actions in the soak: {sum(ops.values())} ("
              + ", ".join(f"{k} {n}" for k, n in sorted(ops.items())) + ")"
              + (f"; {self.action_failures} failed" if self.action_failures else ""))
        if self.resumed_errors:
            print(f"  downloads resumed from error in the drain: {self.resumed_errors}; "
                  f"messages: {dict(self.errors_seen)}")
        alerts = [line for line in read_text(self.nginx.error_log).splitlines()
                  if any(f"[{lvl}]" in line for lvl in ("alert", "crit", "emerg"))]
        if alerts:
            print(f"  nginx logged {len(alerts)} alerts, e.g. {alerts[0]}")
        print(f"result: {'ok' if ok else 'FAILED'}")

    def run(self):
        self.make_files()
        self.nginx.start()
        token = self.start_program()
        print(f"quenvar {self.args.binary} pid {self.child.pid}, nginx pid "
              f"{self.nginx.child.pid} on port {self.nginx.port}", flush=True)
        self.configure()
        print("\nfigures of quenvar (MB = 10^6 bytes)")
        self.sample("ready")
        self.add_downloads()
        self.sample("start")
        self.poller = Poller(token)
        self.poller.start()
        self.soak()
        self.drain()
        self.sample("all done")
        final = self.latest()
        self.poller.stop()
        self.api.close()
        print(f"\nrest: {self.args.rest_seconds} s without any request", flush=True)
        deadline = time.monotonic() + self.args.rest_seconds
        while (left := deadline - time.monotonic()) > 0:
            self.check_alive()
            time.sleep(min(left, 1.0))
        self.sample("after rest")
        ok = self.verify(final)
        stop_from = time.perf_counter()
        code = self.child.stop(grace=10.0)
        print(f"quenvar exited with {code} {time.perf_counter() - stop_from:.2f} s after SIGTERM")
        self.summary(ok and code == 0)
        return ok and code == 0

    def close(self):
        if self.poller:
            self.poller.halt.set()
        if self.api:
            self.api.close()
        Child.stop_all()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--minutes", type=float, default=10, help="length of the soak (default 10)")
    p.add_argument("--seed", type=int, help="seed of the random choices (default: a new one)")
    p.add_argument("--actions-per-minute", type=float, default=40,
                   help="rate of pause/resume/turbo/queue actions (default 40)")
    p.add_argument("--rest-seconds", type=int, default=60,
                   help="quiet time before the last figures (default 60)")
    p.add_argument("--drain-minutes", type=float, default=15,
                   help="how long to wait for completion after the soak (default 15)")
    p.add_argument("--binary", default=os.path.join(REPO, "build-release", "quenvar"),
                   help="the program to measure (default build-release/quenvar)")
    p.add_argument("--keep", action="store_true",
                   help="leave the logs (quenvar's output and log, nginx's logs) in place")
    p.add_argument("--host-network", action="store_true",
                   help="stay in the host's network namespace (port 6874 must then be free)")
    args = p.parse_args()
    if args.minutes <= 0 or args.actions_per_minute <= 0:
        p.error("--minutes and --actions-per-minute must be positive")
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)

    def on_signal(signum, _frame):
        raise Stop(signal.Signals(signum).name)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    if not args.host_network and not enter_private_network():
        print("soak bench: cannot make a private network namespace (run as root, or pass "
              "--host-network)", file=sys.stderr)
        return 2
    base = tempfile.mkdtemp(prefix="quenvar-soak-bench-")
    soak = Soak(args, base, random.Random(seed))
    print(f"soak bench: seed {seed}, {args.minutes:g} min, in {base}")
    print(f"network: {'host loopback' if args.host_network else 'private namespace, loopback only'}"
          f"; load average {os.getloadavg()[0]:.2f}; {os.cpu_count()} CPUs", flush=True)
    try:
        return 0 if soak.run() else 1
    except BenchError as e:
        print(f"soak bench: {e}", file=sys.stderr)
        return 2
    except Failure as e:
        print(f"soak bench: {e}", file=sys.stderr)
        soak.summary(False)
        return 1
    except (KeyboardInterrupt, Stop) as e:
        print(f"\nsoak bench: interrupted ({str(e) or 'Ctrl+C'})", file=sys.stderr)
        return 130
    finally:
        soak.close()
        if args.keep:
            try:
                shutil.copy2(os.path.join(soak.home, ".config", "Dravik", "dravik.log"), soak.logs)
            except OSError:
                pass
            shutil.rmtree(soak.home, ignore_errors=True)
            shutil.rmtree(soak.files, ignore_errors=True)
            print(f"logs kept in {base}")
        else:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
