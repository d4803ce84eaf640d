#!/usr/bin/env python3
"""Download benchmark: quenvar against aria2c, axel, wget2 and curl on a local nginx.

Started by scripts/bench.sh after the C++ benchmarks; it can also be run alone:

    python3 bench/download_bench.py            # 1 GiB / 200 MiB files, 5 rounds
    python3 bench/download_bench.py --quick    # 256 MiB / 50 MiB files, 3 rounds

It starts its own nginx on 127.0.0.1 (a free port) with the test files of random bytes in a
temporary folder, then measures three things, the tools taking turns (A B A B) in every round
and medians reported:

  a. a large file at full speed over 8 connections: wall time, CPU time (user + sys from
     wait4) and peak RSS of quenvar against aria2c and axel (wget2 when installed);
  b. a smaller file from /slow/ (nginx limit_rate 2 MiB/s per connection), 8 connections,
     against aria2c and axel (not wget2: it asks for 1 MiB pieces, and nginx lets the first
     second's worth of every response through at once, so the limit never holds it back);
  c. the speed limit: quenvar with a global limit of 2048 KiB/s fetching a file of 2048 KiB
     times 20 (it should take 20 s), against aria2c and curl with the same limit.

When the kernel allows it, the whole run happens in a private network namespace that holds only
the loopback interface: nothing leaves the machine, and quenvar's fixed API port cannot clash with
another instance. Before every run a scratch file a little larger than the output is written and
deleted (this machine hands idle memory back to its host, and touching it again costs CPU that
would otherwise fall on whichever tool runs first). Every process it starts is ended by its PID,
also on Ctrl+C or failure, and the temporary folder is removed at the end.

The last lines name each target with "met" or "missed"; the exit status is 1 when a target was
missed or a run failed, 2 when the benchmark could not run at all.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

from benchlib import (GIB, KIB, MIB, QUENVAR_PORT, BenchError, Child, Nginx, Stop,
                      enter_private_network, port_accepts, read_text, tail, write_random)

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LIMIT_KIB = 2048  # scenario c's speed limit, KiB/s
CONNS = 8

# Targets.
WALL_RATIO_MAX = 0.60  # quenvar's wall time over aria2c's, scenario a
CPU_RATIO_MAX = 0.80  # quenvar's CPU time over aria2c's, scenario a
PEAK_RSS_MAX = 30_000_000  # bytes, scenario a
LIMIT_DEVIATION_MAX = 0.02  # scenario c


# ---------------------------------------------------------------------------------------------
# Files


def touch_scratch(folder, size):
    """Writes and deletes a file of `size` bytes in `folder`."""
    path = os.path.join(folder, "scratch.bin")
    block = bytes(4 * MIB)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        left = size
        while left > 0:
            left -= os.write(fd, block[: min(len(block), left)])
    finally:
        os.close(fd)
        os.unlink(path)


def same_content(a, b):
    try:
        if os.path.getsize(a) != os.path.getsize(b):
            return False
        with open(a, "rb", buffering=0) as fa, open(b, "rb", buffering=0) as fb:
            ba, bb = bytearray(8 * MIB), bytearray(8 * MIB)
            while True:
                na, nb = fa.readinto(ba), fb.readinto(bb)
                if na != nb:
                    return False
                if na == 0:
                    return True
                if memoryview(ba)[:na] != memoryview(bb)[:nb]:
                    return False
    except OSError:
        return False


def clear_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path, exist_ok=True)


# ---------------------------------------------------------------------------------------------
# Runs


class Run:
    """One timed download."""

    def __init__(self, tool, ok, wall=0.0, cpu=0.0, rss=0, note="", requests=(), stop_s=0.0,
                 start_clock=0.0):
        self.tool = tool
        self.start_clock = start_clock
        self.ok = ok
        self.wall = wall
        self.cpu = cpu
        self.rss = rss
        self.note = note
        self.requests = list(requests)
        self.stop_s = stop_s

    @property
    def parallel(self):
        """How many transfers were under way on average over the wall time."""
        if not self.requests or self.wall <= 0:
            return 0.0
        return sum(e - s for s, e, _, _ in self.requests) / self.wall

    @property
    def first_request(self):
        """Seconds from the start to the first request nginx saw."""
        return min(s for s, _, _, _ in self.requests) - self.start_clock if self.requests else 0.0

    @property
    def after_last(self):
        """Seconds from the end of the last response to the end of the run."""
        if not self.requests:
            return 0.0
        return self.start_clock + self.wall - max(e for _, e, _, _ in self.requests)

    @property
    def sent(self):
        return sum(b for _, _, b, _ in self.requests)

    @property
    def conns(self):
        return len({c for _, _, _, c in self.requests})


class Bench:
    def __init__(self, args, base):
        self.args = args
        self.base = base
        self.out = os.path.join(base, "out")  # downloads of the peers
        self.homes = os.path.join(base, "homes")
        self.logs = os.path.join(base, "logs")
        for d in (self.out, self.homes, self.logs):
            os.makedirs(d, exist_ok=True)
        self.env = {
            k: v
            for k, v in os.environ.items()
            if not k.lower().endswith("_proxy") and not k.startswith("XDG_")
        }
        self.nginx = Nginx(base, self.env)
        www = self.nginx.www
        self.nginx.locations = f'    location /slow/ {{ alias "{www}/"; limit_rate 2m; }}\n'
        self.template = None  # quenvar's default settings, key order kept
        self.serial = 0
        self.failures = []
        self.tools = {}

    # -- tools --------------------------------------------------------------------------------

    def find_tools(self):
        binary = os.path.abspath(self.args.binary)
        if not os.access(binary, os.X_OK):
            raise BenchError(f"{binary} is missing; build it with ninja -C build-release quenvar")
        self.tools["quenvar"] = binary
        for name in ("aria2c", "axel", "curl", "wget2"):
            path = shutil.which(name)
            if path:
                self.tools[name] = path
        for name in ("aria2c", "axel", "curl"):
            if name not in self.tools:
                raise BenchError(f"{name} is not installed (scripts/bench.sh installs it)")

    def _next(self, tool):
        self.serial += 1
        return f"{self.serial:03d}-{tool}"

    def _peer_env(self, tag):
        home = os.path.join(self.homes, tag)
        os.makedirs(home, exist_ok=True)
        env = dict(self.env)
        env["HOME"] = home  # no user configuration of any tool applies
        env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
        return env, home

    def peer_argv(self, tool, url, path, limit_kib=0):
        folder, name = os.path.split(path)
        b = self.tools[tool]
        if tool == "aria2c":
            argv = [b, "--no-conf", "-q", "--dir", folder, "--out", name,
                    "--allow-overwrite=true", "--auto-file-renaming=false",
                    "--summary-interval=0", "--console-log-level=warn"]
            if limit_kib:
                argv += [f"--max-download-limit={limit_kib}K"]
            else:
                argv += [f"-x{CONNS}", f"-s{CONNS}", "-k1M"]
            return argv + [url]
        if tool == "axel":
            return [b, "-q", "-n", str(CONNS), "-o", path, url]
        if tool == "wget2":
            return [b, "--no-config", "-q", "--no-proxy", f"--max-threads={CONNS}",
                    "--chunk-size=1M", "-O", path, url]
        if tool == "curl":
            argv = [b, "-q", "-s", "-S", "-f", "--noproxy", "*", "-o", path]
            if limit_kib:
                argv += ["--limit-rate", f"{limit_kib}K"]
            return argv + [url]
        raise ValueError(tool)

    # -- quenvar's settings -------------------------------------------------------------------

    def quenvar_env(self, home):
        env = dict(self.env)
        env["HOME"] = home
        env["XDG_CONFIG_HOME"] = ""
        return env

    def check_api_port(self):
        if port_accepts(QUENVAR_PORT):
            raise BenchError(
                f"127.0.0.1:{QUENVAR_PORT} is taken by another program; quenvar would exit at "
                "once (run as root for a private network namespace, or stop the other instance)")

    def load_template(self):
        """Starts quenvar once without links to get its default config.json."""
        self.check_api_port()
        home = os.path.join(self.homes, "defaults")
        os.makedirs(home)
        cfg = os.path.join(home, ".config", "Dravik", "config.json")
        child = Child([self.tools["quenvar"], "--no-ui"], self.quenvar_env(home),
                      os.path.join(self.logs, "quenvar-defaults.log"))
        deadline = time.perf_counter() + 15
        while not os.path.exists(cfg) and child.poll() is None and time.perf_counter() < deadline:
            time.sleep(0.02)
        time.sleep(0.2)  # written to a .tmp file and renamed: complete once it exists
        code = child.stop()
        text = read_text(cfg)
        if not text:
            raise BenchError(f"quenvar wrote no {cfg} (exit {code}):\n{child.log_tail()}")
        self.template = json.loads(text)
        missing = [k for k in ("conns", "speedLimitKB", "maxConcurrent", "baseDir")
                   if k not in self.template]
        if missing:
            raise BenchError(f"quenvar's config.json lacks {missing}")

    def write_quenvar_config(self, home, limit_kib):
        cfg = dict(self.template)  # keeps the key order
        cfg["baseDir"] = os.path.join(home, "Downloads")
        cfg["conns"] = CONNS
        cfg["speedLimitKB"] = limit_kib
        cfg["proxyMode"] = "none"
        folder = os.path.join(home, ".config", "Dravik")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "config.json")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(cfg, f, indent=2)
            f.write("\n")

    # -- timed runs ---------------------------------------------------------------------------

    def prepare(self, size):
        clear_folder(self.out)
        clear_folder(self.homes)
        touch_scratch(self.base, size + max(64 * MIB, size // 16))

    def run_quenvar(self, url, src, limit_kib, timeout):
        size = os.path.getsize(src)
        name = os.path.basename(src)
        tag = self._next("quenvar")
        home = os.path.join(self.homes, tag)
        downloads = os.path.join(home, "Downloads")
        os.makedirs(downloads)
        self.write_quenvar_config(home, limit_kib)
        self.check_api_port()
        log = os.path.join(self.logs, tag + ".log")
        offset = self.nginx.log_offset()
        child = Child([self.tools["quenvar"], "--no-ui", url], self.quenvar_env(home), log)
        final = os.path.join(downloads, name)
        done = None
        note = ""
        while True:
            try:
                if os.path.getsize(final) == size:
                    done = time.perf_counter()
                    break
            except OSError:
                pass
            if child.poll() is not None:
                note = f"exited with {child.status} before the file was complete"
                break
            if time.perf_counter() - child.start > timeout:
                note = f"no complete {name} after {timeout:.0f} s"
                break
            time.sleep(0.02)
        stop_from = time.perf_counter()
        code = child.stop(grace=10.0)
        stop_s = time.perf_counter() - stop_from
        if done and code != 0:
            note = f"exit status {code} after SIGTERM"
        if done and not note and not same_content(final, src):
            note = "the downloaded file differs from the original"
        try:  # kept with the other logs; the home goes before the next run
            shutil.copy(os.path.join(home, ".config", "Dravik", "dravik.log"),
                        os.path.join(self.logs, tag + "-dravik.log"))
        except OSError:
            pass
        run = Run("quenvar", ok=bool(done) and not note, wall=(done or stop_from) - child.start,
                  cpu=child.cpu, rss=child.peak_rss, note=note,
                  requests=self.nginx.requests_since(offset), stop_s=stop_s,
                  start_clock=child.start_clock)
        if not run.ok:
            listing = sorted(os.listdir(downloads)) if os.path.isdir(downloads) else []
            dravik_log = tail(os.path.join(home, ".config", "Dravik", "dravik.log"), 15)
            run.note += f"; Downloads: {listing}\n  output:\n{child.log_tail()}\n  dravik.log:\n{dravik_log}"
        return run

    def run_peer(self, tool, url, src, limit_kib, timeout):
        tag = self._next(tool)
        env, home = self._peer_env(tag)
        path = os.path.join(self.out, os.path.basename(src))
        log = os.path.join(self.logs, tag + ".log")
        offset = self.nginx.log_offset()
        child = Child(self.peer_argv(tool, url, path, limit_kib), env, log)
        code = child.wait(timeout)
        note = ""
        if code is None:
            child.stop()
            note = f"still running after {timeout:.0f} s"
        elif code != 0:
            note = f"exit status {code}: {child.log_tail(5)}"
        elif not same_content(path, src):
            note = "the downloaded file differs from the original"
        wall = (child.ended or time.perf_counter()) - child.start
        return Run(tool, ok=not note, wall=wall, cpu=child.cpu, rss=child.peak_rss, note=note,
                   requests=self.nginx.requests_since(offset), start_clock=child.start_clock)

    def scenario(self, title, tools, url, src, limit_kib, timeout):
        """Runs `tools` in turn for the given number of rounds; the runs of each tool."""
        size = os.path.getsize(src)
        print(f"\n{title}", flush=True)
        runs = {t: [] for t in tools}
        skipped = set()
        for rnd in range(1, self.args.rounds + 1):
            parts = []
            for tool in tools:
                if tool in skipped:
                    continue
                self.prepare(size)
                if tool == "quenvar":
                    run = self.run_quenvar(url, src, limit_kib, timeout)
                else:
                    run = self.run_peer(tool, url, src, limit_kib, timeout)
                runs[tool].append(run)
                if run.ok:
                    parts.append(f"{tool} {run.wall:.2f} s")
                else:
                    parts.append(f"{tool} FAILED")
                    self.failures.append(f"{title.split(' ', 1)[0]} {tool}: {run.note}")
                    print(f"  {tool} failed: {run.note}", flush=True)
                    skipped.add(tool)  # its later rounds would fail the same way
            print(f"  round {rnd}: " + ", ".join(parts), flush=True)
        clear_folder(self.out)
        clear_folder(self.homes)
        return runs


# ---------------------------------------------------------------------------------------------
# Report


def med(runs, attr):
    vals = [getattr(r, attr) for r in runs if r.ok]
    return statistics.median(vals) if vals else None


def print_table(runs, size):
    """Medians of a full-speed or server-throttled scenario."""
    print(f"  {'tool':<8} {'wall s':>7} {'MiB/s':>7} {'CPU s':>6} {'CPU s/GiB':>9} "
          f"{'peak MiB':>8} {'reqs':>5} {'conns':>5} {'busy':>5} {'sent':>5} {'1st':>5} {'end':>5}"
          "   ok")
    for tool, rs in runs.items():
        good = [r for r in rs if r.ok]
        if not good:
            print(f"  {tool:<8} {'-':>7}   failed ({len(rs)} runs)")
            continue
        wall, cpu = med(rs, "wall"), med(rs, "cpu")
        print(f"  {tool:<8} {wall:7.2f} {size / MIB / wall:7.1f} {cpu:6.2f} "
              f"{cpu / (size / GIB):9.2f} {med(rs, 'rss') / MIB:8.1f} "
              f"{statistics.median(len(r.requests) for r in good):5.0f} "
              f"{statistics.median(r.conns for r in good):5.0f} "
              f"{statistics.median(r.parallel for r in good):5.1f} "
              f"{statistics.median(r.sent for r in good) / size:5.2f} "
              f"{statistics.median(r.first_request for r in good):5.2f} "
              f"{statistics.median(r.after_last for r in good):5.2f}"
              f"  {len(good)}/{len(rs)}")


def print_limit_table(runs, size, limit_kib):
    """Medians of a client-limited scenario. nginx's log times say little here (the socket
    buffers take several MiB at once), so the rate is also given from the first request on,
    which leaves out the time before a tool starts transferring."""
    print(f"  {'tool':<8} {'wall s':>7} {'KiB/s':>7} {'vs limit':>8} {'1st':>5} "
          f"{'KiB/s*':>7} {'vs limit*':>9} {'CPU s':>6} {'peak MiB':>8} {'reqs':>5} {'conns':>5}"
          "   ok")
    for tool, rs in runs.items():
        good = [r for r in rs if r.ok]
        if not good:
            print(f"  {tool:<8} {'-':>7}   failed ({len(rs)} runs)")
            continue
        wall = med(rs, "wall")
        first = statistics.median(r.first_request for r in good)
        net = statistics.median(r.wall - r.first_request for r in good)
        print(f"  {tool:<8} {wall:7.2f} {size / KIB / wall:7.0f} "
              f"{deviation(size, wall, limit_kib):+8.1%} {first:5.2f} {size / KIB / net:7.0f} "
              f"{deviation(size, net, limit_kib):+9.1%} {med(rs, 'cpu'):6.2f} "
              f"{med(rs, 'rss') / MIB:8.1f} "
              f"{statistics.median(len(r.requests) for r in good):5.0f} "
              f"{statistics.median(r.conns for r in good):5.0f}  {len(good)}/{len(rs)}")
    print("  * from the first request to completion")


def print_stops(runs):
    stops = [r.stop_s for r in runs.get("quenvar", []) if r.ok]
    if stops:
        print(f"  quenvar took {statistics.median(stops):.2f} s (median, at most {max(stops):.2f} s) "
              "to exit after SIGTERM")


def deviation(size, wall, limit_kib):
    return (size / KIB / wall) / limit_kib - 1


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true",
                   help="smaller files (256 MiB, 50 MiB) and 3 rounds, for a fast check")
    p.add_argument("--big-mib", type=int, help="size of the full-speed file (default 1024)")
    p.add_argument("--slow-mib", type=int, help="size of the /slow/ file (default 200)")
    p.add_argument("--limit-seconds", type=int, default=20,
                   help="the limited download's length at 2048 KiB/s (default 20)")
    p.add_argument("--rounds", type=int, help="rounds per scenario (default 5, 3 with --quick)")
    p.add_argument("--only", default="abc", help="scenarios to run, e.g. 'a' or 'bc'")
    p.add_argument("--binary", default=os.path.join(REPO, "build-release", "quenvar"),
                   help="the program to measure (default build-release/quenvar)")
    p.add_argument("--keep", action="store_true",
                   help="leave the temporary folder (logs, nginx access log) in place")
    p.add_argument("--host-network", action="store_true",
                   help="stay in the host's network namespace (port 6874 must then be free)")
    args = p.parse_args()
    args.big_mib = args.big_mib or (256 if args.quick else 1024)
    args.slow_mib = args.slow_mib or (50 if args.quick else 200)
    args.rounds = args.rounds or (3 if args.quick else 5)

    def on_signal(signum, _frame):
        raise Stop(signal.Signals(signum).name)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    private = False if args.host_network else enter_private_network()
    base = tempfile.mkdtemp(prefix="quenvar-download-bench-")
    bench = Bench(args, base)
    targets = []  # (name, met, detail)
    try:
        bench.find_tools()
        print(f"download bench: {args.big_mib} MiB and {args.slow_mib} MiB files, "
              f"{args.rounds} rounds, in {base}")
        print(f"network: {'private namespace, loopback only' if private else 'host loopback'}; "
              f"load average {os.getloadavg()[0]:.2f}; {os.cpu_count()} CPUs")
        print("tools: " + ", ".join(sorted(bench.tools)))
        print("columns: medians; reqs = HTTP requests, conns = connections, busy = transfers in "
              "flight on average over the wall time, sent = bytes nginx sent / file size, 1st = seconds to the first request, end = seconds from "
              "the last response to completion",
              flush=True)

        www = bench.nginx.www
        big = os.path.join(www, "big.bin")
        mid = os.path.join(www, "mid.bin")
        lim = os.path.join(www, "limit.bin")
        if "a" in args.only:
            write_random(big, args.big_mib * MIB)
        if "b" in args.only:
            write_random(mid, args.slow_mib * MIB)
        if "c" in args.only:
            write_random(lim, LIMIT_KIB * KIB * args.limit_seconds)
        bench.nginx.start()
        bench.load_template()
        peers = ["aria2c", "axel"] + (["wget2"] if "wget2" in bench.tools else [])

        if "a" in args.only:
            size = args.big_mib * MIB
            runs = bench.scenario(f"a. {args.big_mib} MiB from local nginx, {CONNS} connections",
                                  ["quenvar"] + peers, bench.nginx.url("/big.bin"), big, 0,
                                  timeout=max(120, size / (20 * MIB)))
            print_table(runs, size)
            print_stops(runs)
            q_wall, a_wall = med(runs["quenvar"], "wall"), med(runs["aria2c"], "wall")
            q_cpu, a_cpu = med(runs["quenvar"], "cpu"), med(runs["aria2c"], "cpu")
            q_rss = max((r.rss for r in runs["quenvar"] if r.ok), default=None)
            if q_wall and a_wall:
                r = q_wall / a_wall
                targets.append(("a wall", r <= WALL_RATIO_MAX,
                                f"quenvar / aria2c wall {r:.2f} (target <= {WALL_RATIO_MAX:.2f})"))
            else:
                targets.append(("a wall", False, "no successful runs to compare"))
            if q_cpu and a_cpu:
                r = q_cpu / a_cpu
                targets.append(("a CPU", r <= CPU_RATIO_MAX,
                                f"quenvar / aria2c CPU {r:.2f} (target <= {CPU_RATIO_MAX:.2f}); "
                                f"quenvar {q_cpu / (size / GIB):.2f} CPU s/GiB"))
            else:
                targets.append(("a CPU", False, "no successful runs to compare"))
            if q_rss:
                targets.append(("a memory", q_rss < PEAK_RSS_MAX,
                                f"quenvar peak RSS {q_rss / 1e6:.1f} MB, highest of the runs "
                                f"(target < {PEAK_RSS_MAX / 1e6:.0f} MB)"))
            else:
                targets.append(("a memory", False, "no successful runs"))

        if "b" in args.only:
            size = args.slow_mib * MIB
            ideal = size / (CONNS * 2 * MIB)
            runs = bench.scenario(
                f"b. {args.slow_mib} MiB from /slow/ (2 MiB/s per connection), {CONNS} connections",
                ["quenvar", "aria2c", "axel"], bench.nginx.url("/slow/mid.bin"), mid, 0,
                timeout=max(120, ideal * 4))
            print_table(runs, size)
            print_stops(runs)
            q = med(runs["quenvar"], "wall")
            best = min((w for w in (med(runs["aria2c"], "wall"), med(runs["axel"], "wall")) if w),
                       default=None)
            if q and best:
                targets.append(("b slow server", q <= best,
                                f"quenvar {q:.2f} s vs the faster of aria2c and axel {best:.2f} s "
                                f"(ratio {q / best:.2f}, target <= 1.00)"))
            else:
                targets.append(("b slow server", False, "no successful runs to compare"))

        if "c" in args.only:
            size = LIMIT_KIB * KIB * args.limit_seconds
            runs = bench.scenario(
                f"c. {size // MIB} MiB with a {LIMIT_KIB} KiB/s limit "
                f"(quenvar: global limit, {CONNS} connections; aria2c, curl: one connection)",
                ["quenvar", "aria2c", "curl"], bench.nginx.url("/limit.bin"), lim, LIMIT_KIB,
                timeout=args.limit_seconds * 3)
            print_limit_table(runs, size, LIMIT_KIB)
            q = med(runs["quenvar"], "wall")
            if q:
                net = statistics.median(r.wall - r.first_request for r in runs["quenvar"] if r.ok)
                dev = deviation(size, q, LIMIT_KIB)
                peers_dev = ", ".join(
                    f"{t} {deviation(size, w, LIMIT_KIB):+.1%}"
                    for t in ("aria2c", "curl") if (w := med(runs[t], "wall")))
                targets.append(("c speed limit", abs(dev) <= LIMIT_DEVIATION_MAX,
                                f"quenvar {size / KIB / q:.0f} KiB/s, {dev:+.1%} from {LIMIT_KIB} "
                                f"(target within ±{LIMIT_DEVIATION_MAX:.0%}), "
                                f"{deviation(size, net, LIMIT_KIB):+.1%} from its first request on; "
                                f"{peers_dev}"))
            else:
                targets.append(("c speed limit", False, "no successful runs"))

        print(f"\nload average at the end {os.getloadavg()[0]:.2f}")
        if bench.failures:
            print(f"{len(bench.failures)} tool(s) failed a run (see above)")
        for name, met, detail in targets:
            print(f"target {name}: {detail}: {'met' if met else 'missed'}")
        return 0 if all(m for _, m, _ in targets) and not bench.failures else 1
    except BenchError as e:
        print(f"download bench: {e}", file=sys.stderr)
        return 2
    except (KeyboardInterrupt, Stop) as e:
        print(f"\ndownload bench: interrupted ({e or 'Ctrl+C'})", file=sys.stderr)
        return 130
    finally:
        Child.stop_all()
        bench.nginx.stop()
        if args.keep:
            for name in ("big.bin", "mid.bin", "limit.bin"):
                try:
                    os.unlink(os.path.join(bench.nginx.www, name))
                except FileNotFoundError:
                    pass
            print(f"logs kept in {base}")
        else:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
