"""Pieces shared by the Python benchmarks: child processes ended by their PID on every exit, a
private network namespace, test files of random bytes, a local nginx on a free port, quenvar
started over its API, and the figures read from /proc and ss."""

import ctypes
import fcntl
import hashlib
import http.client
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import threading
import time

KIB = 1024
MIB = 1 << 20
GIB = 1 << 30

QUENVAR_PORT = 6874  # the program's API port; a second instance exits at once when it is taken


class BenchError(Exception):
    """The benchmark cannot go on (a missing tool, nginx not coming up)."""


class Stop(BaseException):
    """A termination signal arrived; unwinds through the cleanup like Ctrl+C does."""


# ---------------------------------------------------------------------------------------------
# Child processes


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1
CLONE_NEWNET = 0x40000000


class Child:
    """A started program. Every live one is ended by its PID when the benchmark stops."""

    live = {}

    def __init__(self, argv, env, log_path):
        self.argv = argv
        self.log_path = log_path
        self.status = None
        self.rusage = None
        self.ended = None
        self.start = time.perf_counter()
        self.start_clock = time.time()  # to line up with nginx's log
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child
            try:
                os.setpgid(0, 0)  # a Ctrl+C in the terminal reaches only the benchmark
                _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
                for sig in (signal.SIGPIPE, signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                    signal.signal(sig, signal.SIG_DFL)
                null = os.open(os.devnull, os.O_RDONLY)
                out = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
                os.dup2(null, 0)
                os.dup2(out, 1)
                os.dup2(out, 2)
                os.execve(argv[0], argv, env)
            except BaseException as e:  # noqa: BLE001 - report anything, then leave
                try:
                    os.write(2, f"exec {argv[0]}: {e}\n".encode())
                finally:
                    os._exit(127)
        self.pid = pid
        Child.live[pid] = self
        try:
            self._pidfd = os.pidfd_open(pid)
        except (AttributeError, OSError):
            self._pidfd = None

    def _reaped(self, status, rusage):
        self.ended = time.perf_counter()
        self.status = os.waitstatus_to_exitcode(status)
        self.rusage = rusage
        Child.live.pop(self.pid, None)
        if self._pidfd is not None:
            os.close(self._pidfd)
            self._pidfd = None

    def poll(self):
        """The exit code once the child has ended (negative: killed by that signal), else None."""
        if self.status is None:
            pid, status, rusage = os.wait4(self.pid, os.WNOHANG)
            if pid == self.pid:
                self._reaped(status, rusage)
        return self.status

    def wait(self, timeout):
        """Waits up to `timeout` seconds; the exit code, or None while it still runs."""
        deadline = time.perf_counter() + timeout
        while self.poll() is None:
            left = deadline - time.perf_counter()
            if left <= 0:
                return None
            if self._pidfd is not None:
                select.select([self._pidfd], [], [], left)
            else:
                time.sleep(min(left, 0.005))
        return self.status

    def signal(self, sig):
        if self.status is None:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass

    def stop(self, grace=5.0):
        """SIGTERM, then SIGKILL after `grace` seconds; returns the exit code."""
        if self.poll() is None:
            self.signal(signal.SIGTERM)
            if self.wait(grace) is None:
                self.signal(signal.SIGKILL)
                self.wait(10)
        return self.status

    @property
    def cpu(self):
        return self.rusage.ru_utime + self.rusage.ru_stime

    @property
    def peak_rss(self):
        return self.rusage.ru_maxrss * KIB  # Linux reports KiB

    def log_tail(self, lines=15):
        return tail(self.log_path, lines)

    @staticmethod
    def stop_all():
        for child in list(Child.live.values()):
            child.stop(grace=5.0)


def tail(path, lines):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return ""
    return "\n".join(text.rstrip("\n").splitlines()[-lines:])


# ---------------------------------------------------------------------------------------------
# Network isolation


def enter_private_network():
    """Moves this process (and every child it starts later) into a new network namespace with
    only the loopback interface, brought up. False when the kernel or the user's rights refuse."""
    if _libc.unshare(CLONE_NEWNET) != 0:
        return False
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))
    return True


def port_accepts(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1.0)
        return s.connect_ex(("127.0.0.1", port)) == 0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------------------------
# Files


def write_random(path, size):
    """Writes `size` random bytes to `path`; returns their SHA-256 in hex."""
    chunk = 4 * MIB
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            block = os.urandom(min(chunk, left))
            digest.update(block)
            f.write(block)
            left -= len(block)
        f.flush()
        os.fsync(f.fileno())  # no write-back of the sources during the timed runs
    return digest.hexdigest()


# ---------------------------------------------------------------------------------------------
# nginx


class Nginx:
    """nginx on 127.0.0.1 and a free port, serving `www`. Callers add their own server-level
    lines (locations, variables) to `locations` before `start`."""

    def __init__(self, base, env):
        self.dir = os.path.join(base, "nginx")
        self.www = os.path.join(self.dir, "www")
        for sub in ("logs", "temp", "www"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.access_log = os.path.join(self.dir, "logs", "access.log")
        self.error_log = os.path.join(self.dir, "logs", "error.log")
        self.env = env
        self.child = None
        self.port = None
        self.locations = ""
        self.http_lines = ""  # http-level lines (maps), added by callers before `start`

    def _config(self):
        d = self.dir
        temps = "".join(
            f'  {kind}_temp_path "{d}/temp/{kind}";\n'
            for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
        )
        return (
            "daemon off;\n"
            "master_process off;\n"
            f'pid "{d}/nginx.pid";\n'
            f'lock_file "{d}/nginx.lock";\n'
            f'error_log "{self.error_log}" notice;\n'
            "events { worker_connections 1024; }\n"
            "http {\n"
            "  default_type application/octet-stream;\n"
            "  log_format bench '$connection $msec $request_time $status $bytes_sent "
            '"$http_range" "$http_user_agent"\';\n'
            f'  access_log "{self.access_log}" bench;\n'
            f"{temps}"
            "  sendfile on;\n"
            "  tcp_nopush on;\n"
            "  keepalive_requests 100000;\n"
            f"{self.http_lines}"
            "  server {\n"
            f"    listen 127.0.0.1:{self.port};\n"
            "    server_name 127.0.0.1 localhost;\n"
            f'    root "{self.www}";\n'
            "    location / { }\n"
            f"{self.locations}"
            "  }\n"
            "}\n"
        )

    def start(self):
        binary = "/usr/sbin/nginx"
        if not os.access(binary, os.X_OK):
            raise BenchError("nginx is not installed at /usr/sbin/nginx (scripts/deps.sh --test installs it)")
        pid_file = os.path.join(self.dir, "nginx.pid")
        # A free port can be taken by someone else before nginx binds it: try a few.
        for _ in range(3):
            self.port = free_port()
            with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
                f.write(self._config())
            try:
                os.unlink(pid_file)
            except FileNotFoundError:
                pass
            log_before = len(tail(self.error_log, 10_000))
            argv = [binary, "-p", self.dir + "/", "-c", os.path.join(self.dir, "nginx.conf"),
                    "-e", self.error_log]
            self.child = Child(argv, self.env, os.path.join(self.dir, "logs", "stdout.log"))
            deadline = time.perf_counter() + 15
            while time.perf_counter() < deadline and self.child.poll() is None:
                # The PID file is written after binding: with it in place a connection that
                # succeeds reaches this nginx.
                if read_text(pid_file).strip() == str(self.child.pid) and port_accepts(self.port):
                    return
                time.sleep(0.02)
            self.child.stop()
            if "Address already in use" not in tail(self.error_log, 10_000)[log_before:]:
                break
        raise BenchError("nginx did not come up; its error log:\n" + tail(self.error_log, 20))

    def stop(self):
        if self.child:
            self.child.stop()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def log_offset(self):
        try:
            return os.path.getsize(self.access_log)
        except OSError:
            return 0

    def requests_since(self, offset):
        """(start, end, bytes sent with headers, connection number) of every request logged
        after `offset`."""
        out = []
        try:
            with open(self.access_log, "rb") as f:
                f.seek(offset)
                lines = f.read().decode("utf-8", "replace").splitlines()
        except OSError:
            return out
        for line in lines:
            parts = line.split(" ", 5)
            try:
                conn, end, took, sent = int(parts[0]), float(parts[1]), float(parts[2]), int(parts[4])
            except (IndexError, ValueError):
                continue
            out.append((end - took, end, sent, conn))
        return out


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


# ---------------------------------------------------------------------------------------------
# quenvar and its API


class ApiError(Exception):
    pass


class Api:
    """One keep-alive connection to quenvar's API, as a browser tab holds one."""

    def __init__(self, token):
        self.headers = {"Host": f"127.0.0.1:{QUENVAR_PORT}", "X-Token": token}
        self.conn = None

    def call(self, path, body=None):
        """GET without a body, POST with one; the decoded reply. One retry on a new
        connection when the old one was closed under it."""
        for attempt in (1, 2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", QUENVAR_PORT, timeout=30)
                headers = dict(self.headers)
                data = None
                if body is not None:
                    data = json.dumps(body).encode()
                    headers["Content-Type"] = "application/json"
                self.conn.request("GET" if body is None else "POST", path, body=data,
                                  headers=headers)
                reply = self.conn.getresponse()
                text = reply.read()
                if reply.status != 200:
                    raise ApiError(f"{path}: HTTP {reply.status} {text[:200]!r}")
                return json.loads(text)
            except (OSError, http.client.HTTPException, ValueError) as e:
                self.close()
                if attempt == 2:
                    raise ApiError(f"{path}: {e}") from e
        raise AssertionError("unreachable")

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def config_path(home):
    return os.path.join(home, ".config", "Dravik", "config.json")


def start_quenvar(binary, home, env, log_path, timeout=20.0):
    """Starts `binary --no-ui` with HOME=`home` and waits until its API port answers and its
    config.json holds the token; (Child, Api). The port must be free."""
    if not os.access(binary, os.X_OK):
        raise BenchError(f"{binary} is missing; build it with ninja -C build-release quenvar")
    if port_accepts(QUENVAR_PORT):
        raise BenchError(
            f"127.0.0.1:{QUENVAR_PORT} is taken by another program; quenvar would exit at once "
            "(run as root for a private network namespace, or stop the other instance)")
    env = dict(env)
    env["HOME"] = home
    env["XDG_CONFIG_HOME"] = ""
    child = Child([binary, "--no-ui"], env, log_path)
    deadline = time.perf_counter() + timeout
    while time.perf_counter() < deadline and child.poll() is None:
        if port_accepts(QUENVAR_PORT):
            try:
                token = json.loads(read_text(config_path(home))).get("token", "")
            except ValueError:
                token = ""  # being written
            if token:
                return child, Api(token)
        time.sleep(0.02)
    child.stop()
    raise BenchError(f"quenvar did not come up (exit {child.status}):\n{child.log_tail()}")


# ---------------------------------------------------------------------------------------------
# Figures from /proc and ss


_CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def process_cpu(pid):
    """User + system CPU seconds of every thread the process has had (ended ones included);
    None once it is gone. The kernel counts in clock ticks (10 ms)."""
    text = read_text(f"/proc/{pid}/stat")
    if not text:
        return None
    fields = text.rsplit(")", 1)[1].split()  # after the command name, which may hold spaces
    return (int(fields[11]) + int(fields[12])) / _CLOCK_TICKS


class SocketSampler(threading.Thread):
    """Runs `ss -tin` every `interval` seconds for the TCP connections to `port` and keeps
    (perf_counter time, bytes received over all of them). A connection's count stays in the sum
    after it closes, so the sum only grows; what a connection receives after its last sample
    before closing is missed."""

    _socket = re.compile(r"^\S+\s+\d+\s+\d+\s+(\S+)\s+(\S+)")
    _received = re.compile(r"bytes_received:(\d+)")

    def __init__(self, port, interval=0.1):
        super().__init__(daemon=True)
        self.port = port
        self.interval = interval
        self.samples = []
        self.failure = ""
        self.halt = threading.Event()
        self.last = {}  # local address -> bytes received at its latest sample
        self.closed = 0  # bytes of connections whose local address came back as a new one

    def sample(self):
        before = time.perf_counter()
        try:
            out = subprocess.run(["ss", "-tinH", "dport", "=", f":{self.port}"],
                                 capture_output=True, text=True, timeout=5).stdout
        except (OSError, subprocess.SubprocessError) as e:
            self.failure = str(e)
            return
        at = (before + time.perf_counter()) / 2
        local = None
        for line in out.splitlines():
            m = self._socket.match(line)
            if m:
                local = m.group(1)
                continue
            m = self._received.search(line)
            if m and local:
                got = int(m.group(1))
                if got < self.last.get(local, 0):  # the port was reused by a new connection
                    self.closed += self.last[local]
                self.last[local] = got
                local = None
        self.samples.append((at, self.closed + sum(self.last.values())))

    def run(self):
        due = time.perf_counter()
        while not self.halt.is_set():
            self.sample()
            due += self.interval
            self.halt.wait(max(0.0, due - time.perf_counter()))

    def stop(self):
        self.halt.set()
        self.join(timeout=10)
        self.sample()


def max_window_rate(samples, start=None, span=1.0):
    """The highest rate, in bytes per second, over the windows between two samples at least
    `span` seconds apart, each window the shortest such one from its first sample; None when
    the samples cover less than `span`. `samples` are (seconds, bytes so far), in time order;
    those before `start` are left out."""
    if start is not None:
        samples = [s for s in samples if s[0] >= start]
    best = None
    j = 0
    for i, (t, b) in enumerate(samples):
        j = max(j, i + 1)
        while j < len(samples) and samples[j][0] - t < span:
            j += 1
        if j == len(samples):
            break
        rate = (samples[j][1] - b) / (samples[j][0] - t)
        best = rate if best is None else max(best, rate)
    return best
