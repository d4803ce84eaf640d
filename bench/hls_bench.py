#!/usr/bin/env python3
"""HLS benchmark: quenvar against ffmpeg's own HLS download and aria2c on a local nginx.

Started by scripts/bench.sh after the download benchmark; it can also be run alone:

    python3 bench/hls_bench.py                   # 5 rounds
    python3 bench/hls_bench.py --rounds 3 --only delay,memory --quenvar other-build/quenvar

ffmpeg makes a stream of 300 one-second segments (test pictures and a tone) at the start; nginx
(with its echo module) serves it from /hls/ and, with a wait of 100 ms before every answer,
from /delay/. In every round the tools take turns, and medians are reported. quenvar is started
afresh for every run with --no-ui in a temporary home and given the playlist through "/api/add"
with 16 connections; its time runs from that call to the first "/api/state" reply that shows the
download "completed" (polled every 10 ms), which includes the join and ffmpeg's remux to MP4.
A peer's time runs from its start to its exit. The scenarios (--only picks some):

  delay   300 segments behind 100 ms per request: quenvar against aria2c -j8 -x1 and -j16
          fetching the same segment URLs from a list (no join), and ffmpeg -i URL -c copy;
          targets: quenvar <= 0.6 x aria2c -j8 and <= 0.1 x ffmpeg; the ideal is
          300 x 0.1 s / 16;
  local   the same stream without the wait: quenvar (download, join, remux) against ffmpeg
          -i URL -c copy out.mp4; target: <= 1.0 x ffmpeg;
  memory  40 segments of 4 MiB of random bytes with 16 connections: quenvar's peak resident
          memory (as wait4 reports it); target: < 64 MB.
  playlists  the playlists that cost most memory to read, each just under the 8 MiB cap: very
          long URIs, millions of segments, hundreds of thousands of keys, initialisation
          sections and byte ranges, a master playlist whose video and audio are both such
          lists, and key and initialisation bodies that do not end. Their segments are missing
          (404), so each download ends in an error once its playlists are read; quenvar's peak
          resident memory (VmHWM) up to that end; target: < 64 MB for every one.

Every output is checked with ffprobe (container and duration) where it is a stream. The whole
run happens in a private network namespace holding only the loopback interface when the kernel
allows it. Every process it starts is ended by its PID, also on Ctrl+C or failure.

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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (MIB, ApiError, BenchError, Child, Nginx, Stop, config_path,  # noqa: E402
                      enter_private_network, start_quenvar, tail)

SEGMENTS = 300
DELAY_S = 0.1
CONNS = 16
BIG_SEGMENTS = 40
BIG_SEGMENT = 4 * MIB
POLL_S = 0.01
ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"
TOKEN = "hlsbenchhlsbenchhlsbenchhlsbench"
PLAYLIST_CAP = 8 * MIB
ENDLESS = 512 * MIB  # a key or initialisation body that, for a reader, never ends


def up_to_cap(head, unit, tail="#EXT-X-ENDLIST\n"):
    """`head`, then `unit` (a function of the repetition's number) as often as the playlist stays
    under the 8 MiB cap, then `tail`."""
    parts, size, i = [head], len(head) + len(tail), 0
    while True:
        piece = unit(i)
        if size + len(piece) >= PLAYLIST_CAP:
            break
        parts.append(piece)
        size += len(piece)
        i += 1
    return "".join(parts) + tail


def worst_playlists():
    """(name, path, text) of the playlists that cost most memory to read. Every segment is "a"
    or "b", which the server does not have."""
    long_uri = "k" * 16000
    head = "#EXTM3U\n"
    return [
        ("key URI of 1 MiB, 300 segments", "key1m.m3u8",
         head + f'#EXT-X-KEY:METHOD=AES-128,URI="{"k" * MIB}"\n' + "#EXTINF:1,\na\n" * 300 +
         "#EXT-X-ENDLIST\n"),
        ("key URI of 4 MiB, 1000 segments", "key4m.m3u8",
         head + f'#EXT-X-KEY:METHOD=AES-128,URI="{"k" * 4 * MIB}"\n' +
         "#EXTINF:1,\na\n" * 1000 + "#EXT-X-ENDLIST\n"),
        ("key URI of 16000 bytes, #EXTINF segments to the cap", "keylong.m3u8",
         up_to_cap(head + f'#EXT-X-KEY:METHOD=AES-128,URI="{long_uri}"\n',
                   lambda i: "#EXTINF\na\n")),
        ("segments with #EXTINF to the cap", "extinf.m3u8",
         up_to_cap(head, lambda i: "#EXTINF\na\n")),
        ("bare URI lines to the cap", "bare.m3u8", up_to_cap(head, lambda i: "a\n")),
        ("URI lines of 16000 bytes to the cap", "longuris.m3u8",
         up_to_cap(head, lambda i: "#EXTINF\n" + long_uri + "\n")),
        ("a key per segment to the cap", "keys.m3u8",
         up_to_cap(head, lambda i: f"#EXT-X-KEY:METHOD=AES-128,URI={i:x}\na\n")),
        ("a key with IV per segment to the cap", "ivkeys.m3u8",
         up_to_cap(head, lambda i: f"#EXT-X-KEY:METHOD=AES-128,URI={i:x},IV=0x{i:032x}\na\n")),
        ("an initialisation section per segment to the cap", "maps.m3u8",
         up_to_cap(head, lambda i: f"#EXT-X-MAP:URI={i:x}\na\n")),
        ("a key and an initialisation section per segment to the cap", "keymaps.m3u8",
         up_to_cap(head, lambda i: f"#EXT-X-KEY:METHOD=AES-128,URI={i:x}\n"
                                   f"#EXT-X-MAP:URI={i:x}\na\n")),
        ("a byte range per segment to the cap", "ranges.m3u8",
         up_to_cap(head + "#EXT-X-BYTERANGE:1@0\na\n", lambda i: "#EXT-X-BYTERANGE:1\na\n")),
        ("master: video and audio both bare URI lines to the cap", "master.m3u8",
         '#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a",DEFAULT=YES,URI="bare.m3u8"\n'
         '#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO="a"\nbare.m3u8\n'),
        ("master: video and audio both an initialisation section per segment", "mapmaster.m3u8",
         '#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a",DEFAULT=YES,URI="maps.m3u8"\n'
         '#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO="a"\nmaps.m3u8\n'),
        ("master: video and audio both a byte range per segment", "rangemaster.m3u8",
         '#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a",DEFAULT=YES,URI="ranges.m3u8"\n'
         '#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO="a"\nranges.m3u8\n'),
        (f"key body of {ENDLESS // MIB} MiB", "endlesskey.m3u8",
         head + '#EXT-X-KEY:METHOD=AES-128,URI="endless.bin"\n#EXTINF:1,\na\n'
         "#EXT-X-ENDLIST\n"),
        (f"initialisation section of {ENDLESS // MIB} MiB", "endlessmap.m3u8",
         head + '#EXT-X-MAP:URI="endless.bin"\n#EXTINF:1,\na\n#EXT-X-ENDLIST\n'),
    ]


class EchoNginx(Nginx):
    """The benchmarks' nginx with the echo module, whose echo_sleep delays every answer."""

    def _config(self):
        return f'load_module "{ECHO_MODULE}";\n' + super()._config()


def run_tool(argv, env, log, timeout):
    """(wall seconds, note) of a program run to its end."""
    child = Child([shutil.which(argv[0]) or argv[0]] + argv[1:], env, log)
    status = child.wait(timeout)
    wall = time.perf_counter() - child.start
    if status is None:
        child.stop()
        return wall, f"not done after {timeout:.0f} s"
    if status != 0:
        return wall, f"exit status {status}: {tail(log, 5)}"
    return wall, ""


def peak_rss(pid):
    """The peak resident memory of a running process in bytes; 0 when it cannot be read."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return 0


def probe(path, env, log):
    """(format name, duration) that ffprobe reads in `path`."""
    out = log + ".json"
    child = Child(["/bin/sh", "-c", 'exec ffprobe -v error -show_entries '
                   'format=format_name,duration -of json "$1" > "$2"', "sh", path, out],
                  env, log)
    child.wait(60)
    try:
        with open(out) as f:
            fmt = json.load(f).get("format", {})
        return fmt.get("format_name", ""), float(fmt.get("duration", 0))
    except (OSError, ValueError):
        return "", 0.0


class Bench:
    def __init__(self, args, base):
        self.args = args
        self.base = base
        self.env = {k: v for k, v in os.environ.items() if not k.endswith("_proxy")}
        self.logs = os.path.join(base, "logs")
        os.makedirs(self.logs)
        self.nginx = EchoNginx(base, self.env)
        self.nginx.locations = (
            f"    location /delay/ {{ echo_sleep {DELAY_S}; echo_exec @delayed; }}\n"
            "    location @delayed { rewrite ^/delay/(.*)$ /hls/$1 break; }\n")
        self.serial = 0
        self.failures = []

    def scratch(self, tag):
        self.serial += 1
        path = os.path.join(self.base, "out", f"{tag}-{self.serial}")
        os.makedirs(path)
        return path

    def make_streams(self):
        www = self.nginx.www
        os.makedirs(os.path.join(www, "hls"))
        seconds = str(SEGMENTS)
        argv = ["ffmpeg", "-v", "error", "-y",
                "-f", "lavfi", "-i", f"testsrc=size=160x120:rate=10:duration={seconds}",
                "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=22050:duration={seconds}",
                "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p",
                "-c:a", "aac", "-b:a", "32k", "-f", "hls", "-hls_time", "1",
                "-hls_playlist_type", "vod", "-hls_segment_filename",
                os.path.join(www, "hls", "s%d.ts"), os.path.join(www, "hls", "index.m3u8")]
        _, note = run_tool(argv, self.env, os.path.join(self.logs, "make.log"), 600)
        if note:
            raise BenchError(f"ffmpeg could not make the stream: {note}")
        with open(os.path.join(www, "hls", "index.m3u8")) as f:
            self.names = [line.strip() for line in f if line.strip().endswith(".ts")]
        if len(self.names) != SEGMENTS:
            raise BenchError(f"ffmpeg made {len(self.names)} segments, not {SEGMENTS}")
        # Segments of random bytes for the memory figure; ffmpeg's remux of them fails, and the
        # download then stays a transport stream.
        os.makedirs(os.path.join(www, "big"))
        lines = ["#EXTM3U", "#EXT-X-TARGETDURATION:1", "#EXT-X-PLAYLIST-TYPE:VOD"]
        for i in range(BIG_SEGMENTS):
            with open(os.path.join(www, "big", f"b{i}.ts"), "wb") as f:
                f.write(os.urandom(BIG_SEGMENT))
            lines += ["#EXTINF:1.0,", f"b{i}.ts"]
        with open(os.path.join(www, "big", "index.m3u8"), "w") as f:
            f.write("\n".join(lines + ["#EXT-X-ENDLIST", ""]))

    def quenvar(self, url, expect_seconds):
        """(wall, peak RSS in bytes, note) of one quenvar run. The peak is the process's own
        (VmHWM), read before it ends: the rusage of its end would count ffmpeg's too."""
        tag = f"quenvar-{self.serial + 1}"
        out = self.scratch("quenvar")
        home = os.path.join(self.base, "homes", tag)
        path = config_path(home)
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            json.dump({"token": TOKEN, "conns": CONNS, "proxyMode": "none", "baseDir": out,
                       "maxConcurrent": 4}, f)
        child, api = start_quenvar(self.args.quenvar, home, self.env,
                                   os.path.join(self.logs, tag + ".log"))
        note, wall, final, peak = "", 0.0, "", 0
        try:
            time.sleep(0.5)  # past its start-up work
            start = time.perf_counter()
            added = api.call("/api/add", {"items": [{"url": url, "dir": out, "conns": CONNS}],
                                          "start": True})
            if added.get("added") != 1:
                note = f"/api/add answered {added}"
            while not note:
                time.sleep(POLL_S)
                d = (api.call("/api/state")["downloads"] or [{}])[0]
                if d.get("status") == "completed":
                    wall = time.perf_counter() - start
                    final = os.path.join(d["dir"], d["name"])
                    peak = peak_rss(child.pid)
                    break
                if d.get("status") == "error":
                    note = f"the download ended in error: {d.get('error')}"
                elif child.poll() is not None:
                    note = f"exited with {child.status}"
                elif time.perf_counter() - start > 600:
                    note = "not completed after 600 s"
        except ApiError as e:
            note = f"API call failed: {e}"
        finally:
            api.close()
            child.stop(grace=10.0)
        if not note and expect_seconds:
            note = self.check_stream(final, expect_seconds)
        shutil.rmtree(out, ignore_errors=True)
        return wall, peak, note

    def make_playlists(self):
        folder = os.path.join(self.nginx.www, "pl")
        os.makedirs(folder)
        self.playlists = []
        for name, path, text in worst_playlists():
            if len(text) > PLAYLIST_CAP:
                raise BenchError(f"the playlist {path} is over the cap")
            with open(os.path.join(folder, path), "w") as f:
                f.write(text)
            self.playlists.append((name, "/pl/" + path))
        with open(os.path.join(folder, "endless.bin"), "wb") as f:
            f.truncate(ENDLESS)

    def quenvar_outcome(self, url):
        """(wall, peak RSS in bytes, status, error, note) of one quenvar run that ends in any
        state. The peak is read before quenvar is stopped."""
        tag = f"quenvar-{self.serial + 1}"
        out = self.scratch("quenvar")
        home = os.path.join(self.base, "homes", tag)
        path = config_path(home)
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            json.dump({"token": TOKEN, "conns": CONNS, "proxyMode": "none", "baseDir": out,
                       "maxConcurrent": 4}, f)
        child, api = start_quenvar(self.args.quenvar, home, self.env,
                                   os.path.join(self.logs, tag + ".log"))
        note, wall, peak, status, error = "", 0.0, 0, "", ""
        try:
            start = time.perf_counter()
            api.call("/api/add", {"items": [{"url": url, "dir": out, "conns": CONNS}],
                                  "start": True})
            while not note:
                time.sleep(0.05)
                d = (api.call("/api/state")["downloads"] or [{}])[0]
                if d.get("status") in ("completed", "error"):
                    status, error = d["status"], d.get("error", "")
                    wall = time.perf_counter() - start
                    peak = peak_rss(child.pid)
                    break
                if child.poll() is not None:
                    note = f"exited with {child.status}"
                elif time.perf_counter() - start > 600:
                    note = "not ended after 600 s"
        except ApiError as e:
            note = f"API call failed: {e}"
        finally:
            api.close()
            child.stop(grace=10.0)
        shutil.rmtree(out, ignore_errors=True)
        return wall, peak, status, error, note

    def check_stream(self, path, seconds):
        fmt, duration = probe(path, self.env, os.path.join(self.logs, "probe.log"))
        if "mp4" not in fmt or abs(duration - seconds) > 0.3:
            return f"ffprobe reads {fmt or 'nothing'} of {duration:.2f} s in {path}"
        return ""

    def ffmpeg(self, url):
        out = self.scratch("ffmpeg")
        target = os.path.join(out, "out.mp4")
        wall, note = run_tool(["ffmpeg", "-v", "error", "-y", "-i", url, "-c", "copy", target],
                              self.env, os.path.join(self.logs, "ffmpeg.log"), 600)
        note = note or self.check_stream(target, SEGMENTS)
        shutil.rmtree(out, ignore_errors=True)
        return wall, note

    def aria2c(self, jobs, prefix):
        out = self.scratch("aria2c")
        listing = os.path.join(out, "list.txt")
        with open(listing, "w") as f:
            f.write("".join(self.nginx.url(prefix + n) + "\n" for n in self.names))
        wall, note = run_tool(["aria2c", "-q", f"-j{jobs}", "-x1", "-i", listing, "-d", out,
                               "--allow-overwrite=true", "--auto-file-renaming=false",
                               "--file-allocation=none"],
                              self.env, os.path.join(self.logs, "aria2c.log"), 600)
        if not note and len([n for n in os.listdir(out) if n.endswith(".ts")]) != SEGMENTS:
            note = "not every segment was fetched"
        shutil.rmtree(out, ignore_errors=True)
        return wall, note

    def rounds(self, title, tools):
        """Medians of every tool's wall time (and of quenvar's peak RSS) over the rounds."""
        print(f"\n{title}", flush=True)
        walls = {name: [] for name in tools}
        rss = []
        for r in range(self.args.rounds):
            for name, run in tools.items():
                result = run()
                wall, note = result[0], result[-1]
                if len(result) == 3:
                    rss.append(result[1])
                if note:
                    self.failures.append(f"{name}: {note}")
                    print(f"  round {r + 1} {name}: failed: {note}", flush=True)
                else:
                    walls[name].append(wall)
        medians = {n: statistics.median(w) for n, w in walls.items() if w}
        for name in tools:
            shown = f"{medians[name]:7.2f} s" if name in medians else "   failed"
            extra = ""
            if name == "quenvar" and rss:
                extra = f"   peak RSS {statistics.median(rss) / MIB:.1f} MiB"
            print(f"  {name:<24} {shown}{extra}", flush=True)
        return medians, (statistics.median(rss) if rss else None)


class Targets:
    def __init__(self):
        self.rows = []

    def ratio(self, name, medians, peer, limit):
        if "quenvar" not in medians or peer not in medians:
            self.rows.append((name, False, "no figure"))
            return
        r = medians["quenvar"] / medians[peer]
        self.rows.append((name, r <= limit,
                          f"{medians['quenvar']:.2f} s / {medians[peer]:.2f} s = {r:.2f} "
                          f"(target <= {limit})"))

    def print(self):
        print()
        for name, met, detail in self.rows:
            print(f"{name}: {'met' if met else 'missed'} ({detail})")

    def all_met(self):
        return all(met for _, met, _ in self.rows)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--only", default="delay,local,memory")
    p.add_argument("--quenvar", default=os.path.join(os.path.dirname(__file__), "..",
                                                     "build-release", "quenvar"))
    args = p.parse_args()
    args.only = [s for s in args.only.split(",") if s]
    args.quenvar = os.path.abspath(args.quenvar)
    return args


def main():
    args = parse_args()

    def on_signal(signum, _frame):
        raise Stop(signal.Signals(signum).name)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    began = time.monotonic()
    private = enter_private_network()
    base = tempfile.mkdtemp(prefix="quenvar-hls-bench-")
    bench = Bench(args, base)
    targets = Targets()
    try:
        for tool in ("ffmpeg", "ffprobe") + (("aria2c",) if "delay" in args.only else ()):
            if not shutil.which(tool):
                raise BenchError(f"{tool} is not installed (scripts/bench.sh installs it)")
        if not os.path.exists(ECHO_MODULE):
            raise BenchError(f"nginx's echo module is missing ({ECHO_MODULE})")
        print(f"hls bench: {', '.join(args.only)}; {args.rounds} rounds; {base}")
        print(f"network: {'private namespace, loopback only' if private else 'host loopback'}; "
              f"load average {os.getloadavg()[0]:.2f}; {os.cpu_count()} CPUs; medians of the "
              "wall time", flush=True)
        if {"delay", "local", "memory"} & set(args.only):
            bench.make_streams()
        if "playlists" in args.only:
            bench.make_playlists()
        bench.nginx.start()
        delayed = bench.nginx.url("/delay/index.m3u8")
        local = bench.nginx.url("/hls/index.m3u8")
        if "delay" in args.only:
            medians, _ = bench.rounds(
                f"delay: {SEGMENTS} segments, {DELAY_S * 1000:.0f} ms before every answer; "
                f"ideal {SEGMENTS} x {DELAY_S} s / {CONNS} = {SEGMENTS * DELAY_S / CONNS:.2f} s",
                {"quenvar": lambda: bench.quenvar(delayed, SEGMENTS),
                 "aria2c -j8 -x1 -i list": lambda: bench.aria2c(8, "/delay/"),
                 "aria2c -j16 -x1 -i list": lambda: bench.aria2c(16, "/delay/"),
                 "ffmpeg -i URL -c copy": lambda: bench.ffmpeg(delayed)})
            targets.ratio("delay vs aria2c -j8", medians, "aria2c -j8 -x1 -i list", 0.6)
            targets.ratio("delay vs ffmpeg", medians, "ffmpeg -i URL -c copy", 0.1)
        if "local" in args.only:
            medians, _ = bench.rounds(
                f"local: the same {SEGMENTS} segments without the wait (quenvar: download, join "
                "and remux)",
                {"quenvar": lambda: bench.quenvar(local, SEGMENTS),
                 "ffmpeg -i URL -c copy": lambda: bench.ffmpeg(local)})
            targets.ratio("local vs ffmpeg", medians, "ffmpeg -i URL -c copy", 1.0)
        if "memory" in args.only:
            _, rss = bench.rounds(
                f"memory: {BIG_SEGMENTS} segments of {BIG_SEGMENT // MIB} MiB, {CONNS} "
                "connections",
                {"quenvar": lambda: bench.quenvar(bench.nginx.url("/big/index.m3u8"), 0)})
            limit = 64 * 1000 * 1000
            targets.rows.append(("memory", rss is not None and rss < limit,
                                 "no figure" if rss is None else
                                 f"peak RSS {rss / 1e6:.1f} MB (target < 64 MB)"))
        if "playlists" in args.only:
            print("\nplaylists: peak RSS of quenvar and wall time up to the end of the download",
                  flush=True)
            limit = 64 * 1000 * 1000
            worst = 0
            for name, path in bench.playlists:
                wall, peak, status, error, note = bench.quenvar_outcome(bench.nginx.url(path))
                if note:
                    bench.failures.append(f"{name}: {note}")
                    print(f"  {name}: failed: {note}", flush=True)
                    continue
                worst = max(worst, peak)
                print(f"  {peak / 1e6:7.1f} MB {wall:6.1f} s  {name}: {status} ({error[:50]})",
                      flush=True)
            targets.rows.append(("playlists", 0 < worst < limit,
                                 f"worst peak RSS {worst / 1e6:.1f} MB (target < 64 MB)"))
        print(f"\nthe benchmark took {(time.monotonic() - began) / 60:.1f} min")
        for f in bench.failures:
            print(f"failed run: {f}")
        targets.print()
        return 0 if targets.all_met() and not bench.failures else 1
    except BenchError as e:
        print(f"hls bench: {e}", file=sys.stderr)
        return 2
    except (KeyboardInterrupt, Stop) as e:
        print(f"\nhls bench: interrupted ({e or 'Ctrl+C'})", file=sys.stderr)
        return 130
    finally:
        Child.stop_all()
        bench.nginx.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
