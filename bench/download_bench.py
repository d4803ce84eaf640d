#!/usr/bin/env python3
"""Download benchmark: quenvar against aria2c, axel, wget2, curl and dd on a local nginx.

Started by scripts/bench.sh after the C++ benchmarks; it can also be run alone:

    python3 bench/download_bench.py                  # 1 GiB / 200 MiB / 40 MiB, 5 rounds
    python3 bench/download_bench.py --quick          # 256 MiB / 50 MiB / 20 MiB, 3 rounds
    python3 bench/download_bench.py --only tmpfs,small --quenvar other-build/quenvar

It starts its own nginx on 127.0.0.1 (a free port) serving test files of random bytes from a
temporary folder. In every round the tools take turns (A B C A B C), and medians are reported.
quenvar is started afresh for every run with --no-ui in a temporary home, left idle for a second
while its state is polled, then given the download through "/api/add" with start set; its time
runs from that call to the first "/api/state" reply that shows the download "completed" (the
state is polled every 10 ms, 2 ms for the small file), and its CPU time is the growth of its
process's user + system time (/proc/PID/stat) over the same span; the polls' share of it is
about the rate measured while it idled, polled the same way, times the wall time. A peer's time runs from its
process start to its exit, its CPU time is what wait4 reports. Every file is compared byte for
byte with the original. The scenarios (--only picks some, by these names):

  tmpfs   a 1 GiB file over 8 connections into /dev/shm: wall time, CPU time and peak RSS of
          quenvar against aria2c -x8 -s8 -k1M, axel -n 8 and wget2 (when installed), and the
          bytes nginx sent ($bytes_sent summed over the run's requests) per byte of the file;
  disk    the same file to the disk until it is durable: quenvar (which flushes before it
          reports "completed") against aria2c (which fsyncs the file before it exits) and
          dd if=/dev/zero bs=1M conv=fdatasync of the same size;
  slow    a 200 MiB file from /slow/ (nginx limit_rate 2 MiB/s per connection) into /dev/shm,
          8 connections, against aria2c and axel (not wget2: it asks for 1 MiB pieces, and
          nginx lets the first second's worth of every response through at once, so the
          limit never holds it back);
  uneven  the same file from /uneven/, where nginx picks each connection's rate, from 256 KiB/s
          to 4 MiB/s, by the last digit of its connection number; before every run throwaway
          requests bring the counter to a multiple of ten, so every tool draws the same rates
          in the same order;
  small   a 256 KiB file to the disk until durable, against curl -o followed by sync -f;
  limit   a 40 MiB file into /dev/shm with a global limit of 2048 KiB/s in quenvar's settings,
          against aria2c --max-download-limit and curl --limit-rate (one connection each): the
          average rate from the start, and the highest rate over any window of a second,
          counted in the "dl" of the state (polled every 20 ms) and at the socket (bytes
          received over the tool's connections to nginx, from ss -tin every 100 ms).

When the kernel allows it, the whole run happens in a private network namespace that holds only
the loopback interface: nothing leaves the machine, and quenvar's fixed API port cannot clash with
another instance. Before every run a scratch file a little larger than the output is written and
deleted in the output's folder (this machine hands idle memory back to its host, and touching it
again costs CPU that would otherwise fall on whichever tool runs first). Every process it starts
is ended by its PID, also on Ctrl+C or failure, and the temporary folders are removed at the end.

The last lines name each target with "met" or "missed"; the exit status is 1 when a target was
missed or a run failed, 2 when the benchmark could not run at all.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

from benchlib import (GIB, KIB, MIB, ApiError, BenchError, Child, Nginx, SocketSampler, Stop,
                      config_path, enter_private_network, max_window_rate, process_cpu, read_text,
                      start_quenvar, tail, write_random)

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCENARIOS = ("tmpfs", "disk", "slow", "uneven", "small", "limit")

CONNS = 8
LIMIT_KIB = 2048  # the limit scenario's rate, KiB/s
SMALL_SIZE = 256 * KIB
SHM = "/dev/shm"
# /uneven/'s rate by the last digit of nginx's connection number.
UNEVEN_RATES = ("4m", "256k", "2m", "512k", "3m", "1m", "384k", "1536k", "768k", "2560k")

SETTLE_S = 1.0  # quenvar idles this long, polled, before the add
POLL_S = 0.01  # state polls while quenvar downloads (each costs it about 0.2 ms of CPU)
SMALL_POLL_S = 0.002
LIMIT_POLL_S = 0.02
SOCKET_POLL_S = 0.1

# Targets.
TMPFS_WALL_MAX = 0.70  # quenvar's wall time over aria2c's
TMPFS_CPU_MAX = 0.80  # quenvar's CPU time over aria2c's
PEAK_RSS_MAX = 30_000_000  # bytes
DISK_ARIA_MAX = 1.00
DISK_DD_MAX = 1.10
THROTTLED_MAX = 1.00  # over the faster of aria2c and axel
SMALL_MAX = 2.00  # over curl + sync -f
LIMIT_DEVIATION_MAX = 0.02  # of the average from the add
LIMIT_WINDOW_MAX = 0.05  # over the limit, in any second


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


def filesystem_type(path):
    """The type of the file system that holds `path`, from /proc/self/mounts."""
    path = os.path.realpath(path)
    best, kind = "", "?"
    for line in read_text("/proc/self/mounts").splitlines():
        f = line.split()
        if len(f) < 3:
            continue
        mount = f[1].replace("\\040", " ")
        inside = path == mount or path.startswith(mount.rstrip("/") + "/")
        if inside and len(mount) >= len(best):
            best, kind = mount, f[2]
    return kind


# ---------------------------------------------------------------------------------------------
# Runs


class Run:
    """One timed download."""

    def __init__(self, tool, ok, wall=0.0, cpu=0.0, rss=0, note="", requests=(), stop_s=0.0,
                 start_clock=0.0, state_window=None, socket_window=None, idle_cpu=None):
        self.tool = tool
        self.start_clock = start_clock  # wall clock at the start, to line up with nginx's log
        self.ok = ok
        self.wall = wall
        self.cpu = cpu
        self.rss = rss
        self.note = note
        self.requests = list(requests)
        self.stop_s = stop_s
        self.state_window = state_window  # highest bytes/s over a second, from the state
        self.socket_window = socket_window  # the same at the socket
        self.idle_cpu = idle_cpu  # quenvar's CPU seconds per second while idle and polled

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

    @property
    def first_conn(self):
        return min((c for _, _, _, c in self.requests), default=None)


class Bench:
    def __init__(self, args, base, shm):
        self.args = args
        self.base = base
        self.shm_out = os.path.join(shm, "out")  # the downloads into tmpfs
        self.disk_out = os.path.join(args.disk_dir or base, "quenvar-bench-out")
        self.homes = os.path.join(base, "homes")
        self.logs = os.path.join(base, "logs")
        for d in (self.shm_out, self.disk_out, self.homes, self.logs):
            os.makedirs(d, exist_ok=True)
        self.env = {
            k: v
            for k, v in os.environ.items()
            if not k.lower().endswith("_proxy") and not k.startswith("XDG_")
        }
        self.nginx = Nginx(base, self.env)
        www = self.nginx.www
        rates = "".join(f"    ~{d}$ {r};\n" for d, r in enumerate(UNEVEN_RATES))
        self.nginx.http_lines = f"  map $connection $uneven_rate {{\n{rates}  }}\n"
        self.nginx.locations = (
            f'    location /slow/ {{ alias "{www}/"; limit_rate 2m; }}\n'
            f'    location /uneven/ {{ alias "{www}/"; limit_rate $uneven_rate; }}\n'
            '    location = /conn { default_type text/plain; return 200 "$connection"; }\n')
        self.template = None  # quenvar's default settings, key order kept
        self.serial = 0
        self.failures = []
        self.tools = {}

    # -- tools --------------------------------------------------------------------------------

    def find_tools(self):
        self.tools["quenvar"] = os.path.abspath(self.args.quenvar)
        if not os.access(self.tools["quenvar"], os.X_OK):
            raise BenchError(f"{self.tools['quenvar']} is missing; build it with "
                             "ninja -C build-release quenvar")
        for name in ("aria2c", "axel", "curl", "wget2", "dd", "sync", "ss"):
            path = shutil.which(name)
            if path:
                self.tools[name] = path
        for name in ("aria2c", "axel", "curl", "dd", "sync", "ss"):
            if name not in self.tools:
                raise BenchError(f"{name} is not installed (scripts/bench.sh installs the peers)")

    def _next(self, tool):
        self.serial += 1
        return f"{self.serial:03d}-{tool}"

    def _peer_env(self, tag):
        home = os.path.join(self.homes, tag)
        os.makedirs(home, exist_ok=True)
        env = dict(self.env)
        env["HOME"] = home  # no user configuration of any tool applies
        env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
        return env

    def peer_argvs(self, tool, url, path, size, limit_kib):
        """The commands of one peer run, run one after the other."""
        folder, name = os.path.split(path)
        t = self.tools
        if tool == "aria2c":
            argv = [t["aria2c"], "--no-conf", "-q", "--dir", folder, "--out", name,
                    "--allow-overwrite=true", "--auto-file-renaming=false",
                    "--summary-interval=0", "--console-log-level=warn"]
            if limit_kib:
                argv += [f"--max-download-limit={limit_kib}K"]
            else:
                argv += [f"-x{CONNS}", f"-s{CONNS}", "-k1M"]
            return [argv + [url]]
        if tool == "axel":
            return [[t["axel"], "-q", "-n", str(CONNS), "-o", path, url]]
        if tool == "wget2":
            return [[t["wget2"], "--no-config", "-q", "--no-proxy", f"--max-threads={CONNS}",
                     "--chunk-size=1M", "-O", path, url]]
        if tool in ("curl", "curl+sync"):
            argv = [t["curl"], "-q", "-s", "-S", "-f", "--noproxy", "*", "-o", path]
            if limit_kib:
                argv += ["--limit-rate", f"{limit_kib}K"]
            argvs = [argv + [url]]
            if tool == "curl+sync":
                argvs.append([t["sync"], "-f", path])
            return argvs
        if tool == "dd":
            return [[t["dd"], "if=/dev/zero", f"of={path}", "bs=1M", f"count={size}",
                     "iflag=count_bytes", "conv=fdatasync", "status=none"]]
        raise ValueError(tool)

    # -- quenvar's settings -------------------------------------------------------------------

    def load_template(self):
        """Starts quenvar once in an empty home to get its default config.json."""
        home = os.path.join(self.homes, "defaults")
        os.makedirs(home)
        child, _ = start_quenvar(self.tools["quenvar"], home, self.env,
                                 os.path.join(self.logs, "quenvar-defaults.log"))
        code = child.stop()
        text = read_text(config_path(home))
        if not text:
            raise BenchError(f"quenvar wrote no config.json (exit {code}):\n{child.log_tail()}")
        self.template = json.loads(text)
        missing = [k for k in ("conns", "speedLimitKB", "baseDir", "proxyMode")
                   if k not in self.template]
        if missing:
            raise BenchError(f"quenvar's config.json lacks {missing}")

    def write_quenvar_config(self, home, folder, limit_kib):
        cfg = dict(self.template)  # keeps the key order
        cfg["baseDir"] = folder
        cfg["conns"] = CONNS
        cfg["speedLimitKB"] = limit_kib
        cfg["proxyMode"] = "none"
        path = config_path(home)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(cfg, f, indent=2)
            f.write("\n")

    # -- nginx's connection numbers -----------------------------------------------------------

    def connection_number(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.nginx.port, timeout=10)
        try:
            conn.request("GET", "/conn", headers={"Connection": "close"})
            return int(conn.getresponse().read())
        finally:
            conn.close()

    def align_connections(self):
        """Throwaway connections until the next one nginx accepts ends in 0; its number."""
        cycle = len(UNEVEN_RATES)
        for _ in range(cycle + 1):
            n = self.connection_number() + 1
            if n % cycle == 0:
                return n
        raise BenchError("nginx's connection numbers do not advance one by one")

    # -- timed runs ---------------------------------------------------------------------------

    def prepare(self, folder, size):
        clear_folder(folder)
        clear_folder(self.homes)
        touch_scratch(folder, size + max(64 * MIB, size // 16))

    def keep_log(self, home, tag):
        try:  # kept with the other logs; the home goes before the next run
            shutil.copy(os.path.join(os.path.dirname(config_path(home)), "dravik.log"),
                        os.path.join(self.logs, tag + "-dravik.log"))
        except OSError:
            pass

    def run_quenvar(self, url, src, folder, limit_kib, timeout, poll_s, sockets):
        tag = self._next("quenvar")
        home = os.path.join(self.homes, tag)
        self.write_quenvar_config(home, folder, limit_kib)
        child, api = start_quenvar(self.tools["quenvar"], home, self.env,
                                   os.path.join(self.logs, tag + ".log"))
        note, done, final, polled, cpu = "", None, "", [], 0.0
        sampler = SocketSampler(self.nginx.port, SOCKET_POLL_S) if sockets else None
        try:
            idle_from, idle_cpu_from = time.perf_counter(), process_cpu(child.pid)
            due = idle_from
            while time.perf_counter() - idle_from < SETTLE_S:
                due = poll_pause(due, poll_s)
                api.call("/api/state")
            idle_cpu = ((process_cpu(child.pid) - idle_cpu_from)
                        / (time.perf_counter() - idle_from))
            offset = self.nginx.log_offset()
            if sampler:
                sampler.start()
                time.sleep(SOCKET_POLL_S)  # a sample before the add
            cpu_from = process_cpu(child.pid)
            start, start_clock = time.perf_counter(), time.time()
            added = api.call("/api/add", {"items": [{"url": url, "dir": folder}], "start": True})
            if added.get("added") != 1:
                note = f"/api/add answered {added}"
            due = start
            while not note:
                due = poll_pause(due, poll_s)
                dls = api.call("/api/state")["downloads"]
                now = time.perf_counter()
                d = dls[0] if dls else {}
                polled.append((now, d.get("dl", 0)))
                if d.get("status") == "completed":
                    done = now
                    final = os.path.join(d["dir"], d["name"])
                elif d.get("status") == "error":
                    note = f"the download ended in error: {d.get('error')}"
                elif child.poll() is not None:
                    note = f"exited with {child.status} before the download completed"
                elif now - start > timeout:
                    note = f"not completed after {timeout:.0f} s"
                if done:
                    cpu = process_cpu(child.pid) - cpu_from
                    break
        except ApiError as e:
            note = f"API call failed: {e}"
        finally:
            if sampler and sampler.is_alive():
                sampler.stop()
            api.close()
            stop_from = time.perf_counter()
            code = child.stop(grace=10.0)
            stop_s = time.perf_counter() - stop_from
        if done and code != 0:
            note = f"exit status {code} after SIGTERM"
        if done and not note and not same_content(final, src):
            note = "the downloaded file differs from the original"
        self.keep_log(home, tag)
        if note:
            listing = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
            dravik_log = tail(os.path.join(os.path.dirname(config_path(home)), "dravik.log"), 15)
            return Run("quenvar", ok=False, note=f"{note}; {folder}: {listing}\n  output:\n"
                       f"{child.log_tail()}\n  dravik.log:\n{dravik_log}")
        return Run("quenvar", ok=True, wall=done - start, cpu=cpu, rss=child.peak_rss,
                   requests=self.nginx.requests_since(offset), stop_s=stop_s,
                   start_clock=start_clock, state_window=max_window_rate(polled),
                   socket_window=max_window_rate(sampler.samples) if sampler else None,
                   idle_cpu=idle_cpu)

    def run_peer(self, tool, url, src, folder, limit_kib, timeout, sockets):
        tag = self._next(tool)
        env = self._peer_env(tag)
        size = os.path.getsize(src)
        path = os.path.join(folder, os.path.basename(src))
        log = os.path.join(self.logs, tag + ".log")
        offset = self.nginx.log_offset()
        sampler = SocketSampler(self.nginx.port, SOCKET_POLL_S) if sockets else None
        if sampler:
            sampler.start()
            time.sleep(SOCKET_POLL_S)
        note, start, start_clock, end, cpu, rss = "", None, 0.0, None, 0.0, 0
        try:
            for argv in self.peer_argvs(tool, url, path, size, limit_kib):
                child = Child(argv, env, log)
                if start is None:
                    start, start_clock = child.start, child.start_clock
                code = child.wait(max(1.0, timeout - (time.perf_counter() - start)))
                if code is None:
                    child.stop()
                    note = f"still running after {timeout:.0f} s"
                    break
                end = child.ended
                cpu += child.cpu
                rss = max(rss, child.peak_rss)
                if code != 0:
                    note = f"{os.path.basename(argv[0])}: exit status {code}: {child.log_tail(5)}"
                    break
        finally:
            if sampler:
                sampler.stop()
        if not note:
            if tool == "dd":
                if os.path.getsize(path) != size:
                    note = "dd wrote a file of the wrong size"
            elif not same_content(path, src):
                note = "the downloaded file differs from the original"
        if note:
            return Run(tool, ok=False, note=note)
        return Run(tool, ok=True, wall=end - start, cpu=cpu, rss=rss,
                   requests=self.nginx.requests_since(offset), start_clock=start_clock,
                   socket_window=max_window_rate(sampler.samples) if sampler else None)

    def scenario(self, title, tools, url, src, folder, limit_kib=0, timeout=120.0,
                 poll_s=POLL_S, sockets=False, align=False):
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
                self.prepare(folder, size)
                first = self.align_connections() if align else None
                if tool == "quenvar":
                    run = self.run_quenvar(url, src, folder, limit_kib, timeout, poll_s, sockets)
                else:
                    run = self.run_peer(tool, url, src, folder, limit_kib, timeout, sockets)
                runs[tool].append(run)
                if not run.ok:
                    parts.append(f"{tool} FAILED")
                    self.failures.append(f"{title.split(' ', 1)[0]} {tool}: {run.note}")
                    print(f"  {tool} failed: {run.note}", flush=True)
                    skipped.add(tool)  # its later rounds would fail the same way
                    continue
                parts.append(f"{tool} {run.wall:.3f} s" if run.wall < 1 else
                             f"{tool} {run.wall:.2f} s")
                if align and run.first_conn != first:
                    print(f"  {tool}'s first connection was number {run.first_conn}, not {first}: "
                          "something else connected to nginx", flush=True)
            print(f"  round {rnd}: " + ", ".join(parts), flush=True)
        clear_folder(folder)
        clear_folder(self.homes)
        return runs


def poll_pause(due, period):
    """Sleeps until `due` + `period`; the new due time (not earlier than now, so a late poll
    does not bring a burst of them)."""
    due += period
    now = time.perf_counter()
    if due > now:
        time.sleep(due - now)
        return due
    return now


# ---------------------------------------------------------------------------------------------
# Report


def med(runs, attr):
    vals = [getattr(r, attr) for r in runs if r.ok and getattr(r, attr) is not None]
    return statistics.median(vals) if vals else None


def print_table(runs, size):
    """Medians of a scenario without a client-side limit."""
    print(f"  {'tool':<9} {'wall s':>7} {'MiB/s':>7} {'CPU s':>6} {'CPU s/GiB':>9} "
          f"{'peak MiB':>8} {'reqs':>5} {'conns':>5} {'busy':>5} {'sent':>6} {'1st':>5} {'end':>5}"
          "   ok")
    for tool, rs in runs.items():
        good = [r for r in rs if r.ok]
        if not good:
            print(f"  {tool:<9} {'-':>7}   failed ({len(rs)} runs)")
            continue
        wall, cpu = med(rs, "wall"), med(rs, "cpu")
        print(f"  {tool:<9} {wall:7.3f} {size / MIB / wall:7.1f} {cpu:6.2f} "
              f"{cpu / (size / GIB):9.2f} {med(rs, 'rss') / MIB:8.1f} "
              f"{statistics.median(len(r.requests) for r in good):5.0f} "
              f"{statistics.median(r.conns for r in good):5.0f} "
              f"{statistics.median(r.parallel for r in good):5.1f} "
              f"{statistics.median(r.sent for r in good) / size:6.3f} "
              f"{statistics.median(r.first_request for r in good):5.2f} "
              f"{statistics.median(r.after_last for r in good):5.2f}"
              f"  {len(good)}/{len(rs)}")
    print_quenvar_notes(runs)


def print_limit_table(runs, size, limit_kib):
    """Medians of a client-limited scenario; the windows are each run's highest rate over a
    second, median and highest of the runs."""
    print(f"  {'tool':<9} {'wall s':>7} {'KiB/s':>7} {'vs limit':>8} {'1st':>5} "
          f"{'state max 1 s':>17} {'socket max 1 s':>17} {'CPU s':>6} {'peak MiB':>8} "
          f"{'reqs':>5} {'conns':>5}   ok")

    def windows(rs, attr):
        vals = [getattr(r, attr) for r in rs if r.ok and getattr(r, attr) is not None]
        if not vals:
            return f"{'-':>17}"
        return (f"{deviation_rate(statistics.median(vals), limit_kib):+7.1%} "
                f"{deviation_rate(max(vals), limit_kib):+7.1%}^")

    for tool, rs in runs.items():
        good = [r for r in rs if r.ok]
        if not good:
            print(f"  {tool:<9} {'-':>7}   failed ({len(rs)} runs)")
            continue
        wall = med(rs, "wall")
        print(f"  {tool:<9} {wall:7.2f} {size / KIB / wall:7.0f} "
              f"{deviation(size, wall, limit_kib):+8.1%} "
              f"{statistics.median(r.first_request for r in good):5.2f} "
              f"{windows(rs, 'state_window')} {windows(rs, 'socket_window')} "
              f"{med(rs, 'cpu'):6.2f} {med(rs, 'rss') / MIB:8.1f} "
              f"{statistics.median(len(r.requests) for r in good):5.0f} "
              f"{statistics.median(r.conns for r in good):5.0f}  {len(good)}/{len(rs)}")
    print("  max 1 s: the highest rate over a second against the limit, median and highest (^) "
          "of the runs")
    print_quenvar_notes(runs)


def print_quenvar_notes(runs):
    good = [r for r in runs.get("quenvar", []) if r.ok]
    if good:
        stops = [r.stop_s for r in good]
        idle = statistics.median(r.idle_cpu for r in good)
        print(f"  quenvar: {idle * 1000:.0f} ms CPU per second while idle and polled (about "
              f"{idle * statistics.median(r.wall for r in good):.2f} s of the CPU above); exit "
              "after SIGTERM took "
              f"{statistics.median(stops):.2f} s (at most {max(stops):.2f} s)")


def deviation(size, wall, limit_kib):
    return deviation_rate(size / wall, limit_kib)


def deviation_rate(bytes_per_s, limit_kib):
    return bytes_per_s / (limit_kib * KIB) - 1


def fmt_s(seconds):
    return f"{seconds:.3f} s" if seconds < 1 else f"{seconds:.2f} s"


class Targets:
    def __init__(self):
        self.rows = []  # (name, met or None for a figure without a target, detail)

    def ratio(self, name, runs, attr, peer, limit, unit="", others=()):
        """quenvar's median of `attr` over `peer`'s, which must not exceed `limit`."""
        q, p = med(runs["quenvar"], attr), med(runs[peer], attr)
        if not q or not p:
            self.rows.append((name, False, "no successful runs to compare"))
            return
        show = fmt_s if unit == "s" else (lambda v: f"{v:.2f} s CPU")
        beside = "".join(f", {t} {show(v)}" for t in others if (v := med(runs[t], attr)))
        self.rows.append((name, q / p <= limit,
                          f"quenvar {show(q)}, {peer} {show(p)}{beside}: ratio {q / p:.2f} "
                          f"(target <= {limit:.2f})"))

    def print(self):
        for name, met, detail in self.rows:
            verdict = "report" if met is None else ("met" if met else "missed")
            print(f"target {name}: {detail}: {verdict}")

    def all_met(self):
        return all(met is not False for _, met, _ in self.rows)


# ---------------------------------------------------------------------------------------------
# Scenarios


def run_tmpfs(bench, targets, src, peers):
    size = os.path.getsize(src)
    runs = bench.scenario(f"tmpfs: {size // MIB} MiB from local nginx into {SHM}, "
                          f"{CONNS} connections", ["quenvar"] + peers, bench.nginx.url("/big.bin"),
                          src, bench.shm_out, timeout=max(120, size / (20 * MIB)))
    print_table(runs, size)
    others = [p for p in peers if p != "aria2c"]
    targets.ratio("tmpfs wall", runs, "wall", "aria2c", TMPFS_WALL_MAX, "s", others)
    targets.ratio("tmpfs CPU", runs, "cpu", "aria2c", TMPFS_CPU_MAX, "", others)
    rss = max((r.rss for r in runs["quenvar"] if r.ok), default=None)
    if rss:
        targets.rows.append(("tmpfs memory", rss < PEAK_RSS_MAX,
                             f"quenvar peak RSS {rss / 1e6:.1f} MB, highest of the runs "
                             f"(target < {PEAK_RSS_MAX / 1e6:.0f} MB)"))
    else:
        targets.rows.append(("tmpfs memory", False, "no successful runs"))
    sent = {t: statistics.median(r.sent for r in rs if r.ok) / size
            for t, rs in runs.items() if any(r.ok for r in rs)}
    if "quenvar" in sent:
        beside = ", ".join(f"{t} {v:.3f}" for t, v in sent.items() if t != "quenvar")
        targets.rows.append(("tmpfs bytes sent", None,
                             f"nginx sent {sent['quenvar']:.3f} x the file to quenvar "
                             f"(headers included); {beside}"))


def run_disk(bench, targets, src):
    size = os.path.getsize(src)
    runs = bench.scenario(f"disk: {size // MIB} MiB to {bench.disk_out} "
                          f"({filesystem_type(bench.disk_out)}) until durable, {CONNS} connections",
                          ["quenvar", "aria2c", "dd"], bench.nginx.url("/big.bin"), src,
                          bench.disk_out, timeout=max(120, size / (10 * MIB)))
    print_table(runs, size)
    targets.ratio("disk vs aria2c", runs, "wall", "aria2c", DISK_ARIA_MAX, "s")
    targets.ratio("disk vs dd", runs, "wall", "dd", DISK_DD_MAX, "s")


def run_throttled(bench, targets, name, src, path, title, ideal):
    size = os.path.getsize(src)
    runs = bench.scenario(title, ["quenvar", "aria2c", "axel"], bench.nginx.url(path), src,
                          bench.shm_out, timeout=max(120, ideal * 6), align=name == "uneven")
    print_table(runs, size)
    q = med(runs["quenvar"], "wall")
    peers = {t: w for t in ("aria2c", "axel") if (w := med(runs[t], "wall"))}
    if q and peers:
        best = min(peers, key=peers.get)
        beside = ", ".join(f"{t} {fmt_s(w)}" for t, w in peers.items())
        targets.rows.append((name, q <= THROTTLED_MAX * peers[best],
                             f"quenvar {fmt_s(q)}, {beside}: ratio to {best} "
                             f"{q / peers[best]:.2f} (target <= {THROTTLED_MAX:.2f})"))
    else:
        targets.rows.append((name, False, "no successful runs to compare"))


def run_small(bench, targets, src):
    runs = bench.scenario(f"small: {SMALL_SIZE // KIB} KiB to {bench.disk_out} until durable "
                          f"(state polled every {SMALL_POLL_S * 1000:.0f} ms)",
                          ["quenvar", "curl+sync"], bench.nginx.url("/small.bin"), src,
                          bench.disk_out, timeout=30, poll_s=SMALL_POLL_S)
    print_table(runs, SMALL_SIZE)
    targets.ratio("small", runs, "wall", "curl+sync", SMALL_MAX, "s")


def run_limit(bench, targets, src):
    size = os.path.getsize(src)
    seconds = size / (LIMIT_KIB * KIB)
    runs = bench.scenario(
        f"limit: {size // MIB} MiB into {SHM} with a {LIMIT_KIB} KiB/s limit (quenvar: global "
        f"limit, {CONNS} connections; aria2c, curl: one connection)",
        ["quenvar", "aria2c", "curl"], bench.nginx.url("/limit.bin"), src, bench.shm_out,
        LIMIT_KIB, timeout=seconds * 3 + 30, poll_s=LIMIT_POLL_S, sockets=True)
    print_limit_table(runs, size, LIMIT_KIB)
    q = med(runs["quenvar"], "wall")
    if not q:
        targets.rows.append(("limit average", False, "no successful runs"))
        return
    dev = deviation(size, q, LIMIT_KIB)
    beside = ", ".join(f"{t} {deviation(size, w, LIMIT_KIB):+.1%}"
                       for t in ("aria2c", "curl") if (w := med(runs[t], "wall")))
    targets.rows.append(("limit average", abs(dev) <= LIMIT_DEVIATION_MAX,
                         f"quenvar {size / KIB / q:.0f} KiB/s from the add, {dev:+.1%} from "
                         f"{LIMIT_KIB} (target within +-{LIMIT_DEVIATION_MAX:.0%}); {beside}"))
    for attr, where in (("state_window", "state"), ("socket_window", "socket")):
        vals = [getattr(r, attr) for r in runs["quenvar"] if r.ok and getattr(r, attr)]
        if not vals:
            targets.rows.append((f"limit 1 s at the {where}", False, "no windows measured"))
            continue
        worst = deviation_rate(max(vals), LIMIT_KIB)
        peers = ", ".join(
            f"{t} {deviation_rate(max(v), LIMIT_KIB):+.1%}" for t in ("aria2c", "curl")
            if (v := [r.socket_window for r in runs[t] if r.ok and r.socket_window]))
        beside = f"; {peers}" if peers and where == "socket" else ""
        targets.rows.append((f"limit 1 s at the {where}", worst <= LIMIT_WINDOW_MAX,
                             f"quenvar's highest second {worst:+.1%} over the limit, worst of "
                             f"{len(vals)} runs (target <= +{LIMIT_WINDOW_MAX:.0%}){beside}"))


# ---------------------------------------------------------------------------------------------


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true",
                   help="smaller files (256 MiB, 50 MiB, 20 MiB) and 3 rounds, for a fast check")
    p.add_argument("--big-mib", type=int, help="the tmpfs and disk file's size (default 1024)")
    p.add_argument("--slow-mib", type=int, help="the slow and uneven file's size (default 200)")
    p.add_argument("--limit-seconds", type=int,
                   help="the limited download's length at 2048 KiB/s (default 20, 10 with --quick)")
    p.add_argument("--rounds", type=int, help="rounds per scenario (default 5, 3 with --quick)")
    p.add_argument("--only", default=",".join(SCENARIOS),
                   help=f"scenarios to run, comma-separated, of {','.join(SCENARIOS)}")
    p.add_argument("--quenvar", "--binary", dest="quenvar",
                   default=os.path.join(REPO, "build-release", "quenvar"),
                   help="the program to measure (default build-release/quenvar)")
    p.add_argument("--disk-dir", help="where the to-disk runs write (default: the temporary "
                   "folder, under $TMPDIR)")
    p.add_argument("--keep", action="store_true",
                   help="leave the temporary folder (logs, nginx access log) in place")
    p.add_argument("--host-network", action="store_true",
                   help="stay in the host's network namespace (port 6874 must then be free)")
    args = p.parse_args()
    args.big_mib = args.big_mib or (256 if args.quick else 1024)
    args.slow_mib = args.slow_mib or (50 if args.quick else 200)
    args.limit_seconds = args.limit_seconds or (10 if args.quick else 20)
    args.rounds = args.rounds or (3 if args.quick else 5)
    args.only = [s.strip() for s in args.only.split(",") if s.strip()]
    unknown = [s for s in args.only if s not in SCENARIOS]
    if unknown:
        p.error(f"unknown scenario {unknown}; choose from {','.join(SCENARIOS)}")
    return args


def main():
    args = parse_args()

    def on_signal(signum, _frame):
        raise Stop(signal.Signals(signum).name)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    began = time.monotonic()
    private = False if args.host_network else enter_private_network()
    base = tempfile.mkdtemp(prefix="quenvar-download-bench-")
    shm = tempfile.mkdtemp(prefix="quenvar-download-bench-", dir=SHM)
    bench = Bench(args, base, shm)
    targets = Targets()
    try:
        bench.find_tools()
        if filesystem_type(bench.disk_out) == "tmpfs" and {"disk", "small"} & set(args.only):
            print(f"warning: {bench.disk_out} is on tmpfs; the to-disk runs measure no disk "
                  "(--disk-dir names another folder)")
        print(f"download bench: {', '.join(args.only)}; {args.rounds} rounds; {base}")
        print(f"network: {'private namespace, loopback only' if private else 'host loopback'}; "
              f"load average {os.getloadavg()[0]:.2f}; {os.cpu_count()} CPUs")
        print(f"quenvar: {bench.tools['quenvar']}")
        print("peers: " + ", ".join(sorted(t for t in bench.tools
                                           if t not in ("quenvar", "ss", "sync", "dd"))))
        print("columns: medians; reqs = HTTP requests, conns = connections, busy = transfers in "
              "flight on average over the wall time, sent = bytes nginx sent / file size, "
              "1st = seconds to the first request, end = seconds from the last response to "
              "completion", flush=True)

        www = bench.nginx.www
        files = {"big.bin": args.big_mib * MIB if {"tmpfs", "disk"} & set(args.only) else 0,
                 "mid.bin": args.slow_mib * MIB if {"slow", "uneven"} & set(args.only) else 0,
                 "small.bin": SMALL_SIZE if "small" in args.only else 0,
                 "limit.bin": LIMIT_KIB * KIB * args.limit_seconds if "limit" in args.only else 0}
        for name, size in files.items():
            if size:
                write_random(os.path.join(www, name), size)
        bench.nginx.start()
        bench.load_template()
        peers = ["aria2c", "axel"] + (["wget2"] if "wget2" in bench.tools else [])
        mid = os.path.join(www, "mid.bin")
        slow_ideal = args.slow_mib * MIB / (CONNS * 2 * MIB)

        for name in args.only:  # in the order asked for
            if name == "tmpfs":
                run_tmpfs(bench, targets, os.path.join(www, "big.bin"), peers)
            elif name == "disk":
                run_disk(bench, targets, os.path.join(www, "big.bin"))
            elif name == "slow":
                run_throttled(bench, targets, "slow", mid, "/slow/mid.bin",
                              f"slow: {args.slow_mib} MiB from /slow/ (2 MiB/s per connection) "
                              f"into {SHM}, {CONNS} connections", slow_ideal)
            elif name == "uneven":
                run_throttled(bench, targets, "uneven", mid, "/uneven/mid.bin",
                              f"uneven: {args.slow_mib} MiB from /uneven/ (connection n gets "
                              f"{', '.join(UNEVEN_RATES[:CONNS])}... by the last digit of n) "
                              f"into {SHM}, {CONNS} connections", slow_ideal * 2)
            elif name == "small":
                run_small(bench, targets, os.path.join(www, "small.bin"))
            elif name == "limit":
                run_limit(bench, targets, os.path.join(www, "limit.bin"))

        print(f"\nload average at the end {os.getloadavg()[0]:.2f}; the benchmark took "
              f"{(time.monotonic() - began) / 60:.1f} min")
        if bench.failures:
            print(f"{len(bench.failures)} tool(s) failed a run (see above)")
        targets.print()
        return 0 if targets.all_met() and not bench.failures else 1
    except BenchError as e:
        print(f"download bench: {e}", file=sys.stderr)
        return 2
    except (KeyboardInterrupt, Stop) as e:
        print(f"\ndownload bench: interrupted ({e or 'Ctrl+C'})", file=sys.stderr)
        return 130
    finally:
        Child.stop_all()
        bench.nginx.stop()
        shutil.rmtree(shm, ignore_errors=True)
        shutil.rmtree(bench.disk_out, ignore_errors=True)
        if args.keep:
            for name in ("big.bin", "mid.bin", "small.bin", "limit.bin"):
                try:
                    os.unlink(os.path.join(bench.nginx.www, name))
                except FileNotFoundError:
                    pass
            print(f"logs kept in {base}")
        else:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
