#!/usr/bin/env python3
"""Proxy benchmark: a 1 GiB file from a local nginx through squid (HTTP proxy) and through dante
(SOCKS5), 8 connections, into /dev/shm.

    python3 bench/proxy_bench.py                     # 1 GiB, 5 rounds
    python3 bench/proxy_bench.py --size-mib 256 --rounds 3 --quenvar build/quenvar

Through squid quenvar is compared with aria2c -x8 -s8 -k1M --all-proxy (target: wall time at
most 1.2 times aria2c's); aria2c has no SOCKS, so through dante quenvar is reported beside curl
--socks5-hostname on one connection. The tools take turns in every round and medians are
reported; every file is compared with the original by its SHA-256.

quenvar reaches loopback addresses directly whatever the proxy, so the file is fetched by a name
that resolves to 127.0.0.1: the run happens in a private mount namespace whose /etc/hosts adds
it, and (when the kernel allows) a private network namespace with only the loopback interface.
Needs root. Every process it starts is ended by its PID, also on failure.
"""

import argparse
import ctypes
import hashlib
import json
import os
import pwd
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import (GIB, MIB, BenchError, Child, Nginx, Stop, config_path,
                      enter_private_network, free_port, port_accepts, start_quenvar, tail,
                      write_random)

HOST = "files.quenvar.bench"
CONNS = 8
WALL_MAX = 1.20  # quenvar through squid over aria2c through squid
SHM = "/dev/shm"

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS = 0x00020000
MS_BIND, MS_REC, MS_PRIVATE = 4096, 16384, 1 << 18


def private_hosts(base):
    """A mount namespace of this process whose /etc/hosts also names HOST."""
    if _libc.unshare(CLONE_NEWNS) != 0:
        raise BenchError("cannot make a private mount namespace (run as root)")
    if _libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        raise BenchError("cannot make the mounts private")
    path = os.path.join(base, "hosts")
    with open("/etc/hosts") as f:
        hosts = f.read()
    with open(path, "w") as f:
        f.write(hosts.rstrip("\n") + f"\n127.0.0.1 {HOST}\n")
    os.chmod(path, 0o644)
    if _libc.mount(path.encode(), b"/etc/hosts", None, MS_BIND, None) != 0:
        raise BenchError("cannot bind the hosts file")


def wait_port(child, port, what, log):
    deadline = time.perf_counter() + 20
    while time.perf_counter() < deadline and child.poll() is None:
        if port_accepts(port):
            return
        time.sleep(0.05)
    child.stop()
    raise BenchError(f"{what} did not come up:\n{tail(log, 20)}\n{child.log_tail()}")


def start_squid(base, env):
    d = os.path.join(base, "squid")
    os.makedirs(d)
    port = free_port()
    with open(os.path.join(d, "squid.conf"), "w") as f:
        f.write(f"http_port 127.0.0.1:{port}\npid_filename {d}/squid.pid\n"
                f"access_log stdio:{d}/access.log\ncache_log {d}/cache.log\ncoredump_dir {d}\n"
                "cache deny all\ncache_mem 0 MB\nvisible_hostname quenvar-bench\n"
                "pinger_enable off\nnetdb_filename none\nshutdown_lifetime 0 seconds\n"
                "dns_nameservers 127.0.0.1\ncache_effective_user proxy\nhttp_access allow all\n")
    user = pwd.getpwnam("proxy")
    for root, dirs, files in os.walk(d):
        for name in dirs + files + ["."]:
            os.chown(os.path.join(root, name), user.pw_uid, user.pw_gid)
    child = Child([shutil.which("squid") or "/usr/sbin/squid", "-N", "-f",
                   os.path.join(d, "squid.conf")], env, os.path.join(d, "stdout.log"))
    wait_port(child, port, "squid", os.path.join(d, "cache.log"))
    return child, port, os.path.join(d, "access.log")


def start_dante(base, env):
    d = os.path.join(base, "dante")
    os.makedirs(d)
    port = free_port()
    with open(os.path.join(d, "danted.conf"), "w") as f:
        f.write(f"logoutput: {d}/danted.log\ninternal: 127.0.0.1 port = {port}\n"
                "external: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                "user.privileged: root\nuser.unprivileged: nobody\n"
                "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect error\n}\n"
                "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n"
                "  log: connect error\n}\n")
    child = Child([shutil.which("danted") or "/usr/sbin/danted", "-f",
                   os.path.join(d, "danted.conf"), "-p", os.path.join(d, "danted.pid")], env,
                  os.path.join(d, "stdout.log"))
    wait_port(child, port, "danted", os.path.join(d, "danted.log"))
    return child, port, os.path.join(d, "danted.log")


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(8 * MIB):
            h.update(block)
    return h.hexdigest()


def touch_scratch(size):
    """Writes and deletes a file a little larger than the output (see DESIGN.md's note on
    memory handed back to the host)."""
    path = os.path.join(SHM, "quenvar-bench-scratch")
    with open(path, "wb") as f:
        left = size + 64 * MIB
        block = bytes(4 * MIB)
        while left > 0:
            left -= f.write(block[: min(len(block), left)])
    os.unlink(path)


def run_peer(argv, env, log):
    start = time.perf_counter()
    status = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            timeout=600).returncode
    return time.perf_counter() - start, status == 0


def run_quenvar(binary, base, env, tag, proxy_type, proxy_port, url, out_dir):
    home = os.path.join(base, "homes", tag)
    path = config_path(home)
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        json.dump({"baseDir": out_dir, "conns": CONNS, "proxyMode": "manual",
                   "proxyType": proxy_type, "proxyHost": "127.0.0.1", "proxyPort": proxy_port},
                  f)
    child, api = start_quenvar(binary, home, env, os.path.join(base, "logs", tag + ".log"))
    try:
        start = time.perf_counter()
        added = api.call("/api/add", {"items": [{"url": url, "dir": out_dir}], "start": True})
        if added.get("added") != 1:
            raise BenchError(f"/api/add answered {added}")
        while True:
            time.sleep(0.01)
            d = (api.call("/api/state")["downloads"] or [{}])[0]
            if d.get("status") == "completed":
                return time.perf_counter() - start, os.path.join(d["dir"], d["name"])
            if d.get("status") == "error":
                raise BenchError(f"quenvar: {d.get('error')}")
            if time.perf_counter() - start > 600:
                raise BenchError("quenvar: not completed after 600 s")
    finally:
        api.close()
        child.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quenvar", default="build-release/quenvar")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    def on_signal(signum, frame):
        raise Stop()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    base = tempfile.mkdtemp(prefix="quenvar-proxy-bench-")
    os.chmod(base, 0o755)  # squid drops to its own account and must reach its folder
    out = os.path.join(SHM, "quenvar-proxy-bench")
    failed = False
    try:
        for tool in ("aria2c", "curl", "squid", "danted"):
            if not shutil.which(tool) and not os.access(f"/usr/sbin/{tool}", os.X_OK):
                raise BenchError(f"{tool} is not installed")
        binary = os.path.abspath(args.quenvar)
        os.makedirs(os.path.join(base, "logs"))
        private_hosts(base)
        private = enter_private_network()
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy") and not k.startswith("XDG_")}
        nginx = Nginx(base, env)
        nginx.start()
        size = args.size_mib * MIB
        digest = write_random(os.path.join(nginx.www, "big.bin"), size)
        url = f"http://{HOST}:{nginx.port}/big.bin"
        squid, squid_port, squid_log = start_squid(base, env)
        dante, dante_port, dante_log = start_dante(base, env)
        log = open(os.path.join(base, "logs", "peers.log"), "ab")
        tools = {
            "quenvar squid": lambda tag: run_quenvar(binary, base, env, tag, "http", squid_port,
                                                     url, out),
            "aria2c squid": lambda tag: (run_peer(
                [shutil.which("aria2c"), "--no-conf", "-q", "--dir", out, "--out", "big.bin",
                 "--allow-overwrite=true", f"-x{CONNS}", f"-s{CONNS}", "-k1M",
                 f"--all-proxy=http://127.0.0.1:{squid_port}", url], env, log)[0],
                os.path.join(out, "big.bin")),
            "quenvar dante": lambda tag: run_quenvar(binary, base, env, tag, "socks5",
                                                     dante_port, url, out),
            "curl dante": lambda tag: (run_peer(
                [shutil.which("curl"), "-q", "-s", "-S", "-f", "--socks5-hostname",
                 f"127.0.0.1:{dante_port}", "-o", os.path.join(out, "big.bin"), url], env,
                log)[0], os.path.join(out, "big.bin")),
        }
        times = {name: [] for name in tools}
        for r in range(args.rounds):
            for name, run in tools.items():
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                touch_scratch(size)
                wall, path = run(f"{r}-{name.replace(' ', '-')}")
                if sha256(path) != digest:
                    raise BenchError(f"{name}: the file differs from the original")
                times[name].append(wall)
                print(f"round {r + 1} {name:14} {wall:7.2f} s  {size / wall / MIB:7.1f} MiB/s",
                      flush=True)
        squid_lines = open(squid_log).read().count("/big.bin")
        dante_lines = open(dante_log).read().count(f"127.0.0.1.{nginx.port}")
        print(f"squid logged {squid_lines} requests for the file, dante {dante_lines} connections"
              f" to it; private network: {private}")
        med = {name: statistics.median(v) for name, v in times.items()}
        for name, m in med.items():
            print(f"median {name:14} {m:7.2f} s  {size / m / MIB:7.1f} MiB/s")
        ratio = med["quenvar squid"] / med["aria2c squid"]
        met = ratio <= WALL_MAX
        failed = not met
        print(f"squid: quenvar / aria2c = {ratio:.2f} (target <= {WALL_MAX}): "
              f"{'met' if met else 'missed'}")
        print(f"dante: quenvar (8 connections) / curl --socks5-hostname (1) = "
              f"{med['quenvar dante'] / med['curl dante']:.2f} (reported)")
    except BenchError as e:
        print(f"proxy_bench: {e}", file=sys.stderr)
        return 2
    except (KeyboardInterrupt, Stop):
        return 2
    finally:
        Child.stop_all()
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(base, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
