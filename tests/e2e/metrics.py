#!/usr/bin/python3
"""The metrics listener of the real executable, as a scraper sees it.

  counts     an injection, 400s, 403s, a 503, an untrusted call, an unknown
             binding and an invalid message, then a scrape: every family is there, the
             counters say what happened, and promtool accepts the scrape.
  listener   other paths get 404, other methods 405 with Allow: GET, HEAD; scrapers
             that send half a request line and then nothing hold neither a
             second scrape nor an ext_proc call.
  bind       an address that cannot be bound (in use, bad host, bad port, no
             port) ends serve at once with exit status 1 and one line naming
             the flag and the address.
  transport  an open call, a call ended by its grpc-timeout, every close for
             a connection error and the handshake timeout, and connections
             closed for room at the descriptor limit, each counted.
  off        without -metrics-address the processor holds no TCP socket.
  forms      HEAD gets GET's head without the body; a WebSocket upgrade and an
             absolute-form target are served as a plain GET; a GET or HEAD
             with a body gets 400, a head without Host 400, HTTP/2.0 505, a
             head beyond 8 KiB 431; every answer closes the connection.
  body       4 clients each send a GET declaring a 100,000-byte body, then a
             byte of it a second: each gets 400 at once and is closed, and a
             scrape beside them is answered.
  slow       16 slow clients at once (heads a byte a second, bodies a byte a
             second, answers never read, answers read 1 KiB a second, on a
             1 MiB exposition): a scrape beside them is answered while all 16
             are still held, each is closed within the 5 s request timeout,
             and the thread count does not move; then 48 readers that never
             read: the answers held stay bounded, a scrape is answered.
  flood      an ext_proc load all along, beside 4 body senders, then 200 slow
             header senders, then 2,000 idle connections, each crowd
             reconnecting what the server closes: every scrape is answered,
             no ext_proc call fails, threads stay as they were and
             descriptors within the connection cap.
  reload     a configuration file that is refused, then one that drops a binding
             and adds another: the reload families say so, the dropped
             binding's series go, the added one's appear, the kept one's
             counts carry on.

Usage: metrics.py PROCESSOR SCENARIO... [--sanitized]
With --sanitized (an ASan build), RSS is reported but not checked (ASan
keeps freed memory in quarantine).
"""

import http.client
import multiprocessing
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import transport_limits  # noqa: E402
from transport_limits import (CLOSINGS, PROCESS, PROCESS_HEADERS, Client,  # noqa: E402
                              RawConnection, check_goaways, expect, field, frame,
                              grpc_frame, literal_headers, proc_status, rss_kib)

PROMTOOL = "/usr/bin/promtool"
# The listener's request timeout is 5 s: a slow scraper still held after a
# scrape has been answered shows that the scrape did not wait for it.
SLOW_SCRAPERS = 3
# The listener's documented bounds: a connection is closed at most this long
# after it was accepted, whatever it does, and at most this many are open.
REQUEST_TIMEOUT = 5.0
MAX_CONNECTIONS = 64
# What a check allows beyond the timeout (a loaded machine, a sanitizer
# build) before it calls a connection held too long.
MARGIN = 5.0
SANITIZED = False  # set by --sanitized


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request_headers(path):
    """Request headers holding :path, or only another header when path is None."""
    header = field(1, b":path") + field(3, path) if path is not None else \
        field(1, b"accept") + field(3, b"*/*")
    return field(2, field(1, field(1, header)))


class Processor(transport_limits.Processor):
    """A processor with bindings alpha (served) and beta (no envelope), and
    `more` bindings without envelopes for a larger exposition (about 1 KiB
    each)."""

    def __init__(self, binary, metrics_address=None, descriptors=None, more=0):
        args = ("-metrics-address", metrics_address) if metrics_address else ()
        if more:
            args += ("-log-level", "error")  # not a line per binding and pass
        super().__init__(binary, descriptors=descriptors,
                         bindings=(("alpha", "alpha-secret-3", 3), ("beta", None, 0)) +
                         tuple(("more%05d" % i, None, 0) for i in range(more)),
                         args=args)
        if metrics_address:
            # The ext_proc socket is bound before the listener starts.
            host, port = metrics_address.rsplit(":", 1)
            host = host.strip("[]") or "127.0.0.1"
            deadline = time.monotonic() + 20
            while True:
                try:
                    socket.create_connection((host, int(port)), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline or self.proc.poll() is not None:
                        raise SystemExit("metrics listener did not start: " + self.log())
                    time.sleep(0.02)
            # The listener starts a moment before the serving loops, and the
            # first pass reads on threads of its own: once readiness is
            # answered SERVING every loop thread runs and the readers have
            # ended, so a thread count taken now is the processor's whole.
            while not transport_limits.health_check(self.socket, transport_limits.HEALTH_READY):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise SystemExit("processor did not serve: " + self.log())
                time.sleep(0.02)

    def call(self, path, binding=None, service=None):
        """One ext_proc exchange; the raw answer message."""
        metadata = []
        if binding is not None:
            metadata = [("x-morv-auth-binding", binding),
                        ("x-morv-auth-service", service or "svc-" + binding),
                        ("x-morv-auth-namespace", "default"),
                        ("x-morv-auth-partition", "default")]
        c = Client(self.socket)
        try:
            sid = c.open(PROCESS, metadata)
            c.send(sid, grpc_frame(request_headers(path)), end=True)
            expect(c.wait(lambda: sid in c.ended, limit=20), "ext_proc call not answered")
            expect(c.status(sid) == "0", "ext_proc call status %r" % c.status(sid))
            return c.data.get(sid, b"")
        finally:
            c.close()

    def bad_message(self):
        """A stream whose first message is no request headers."""
        c = Client(self.socket)
        try:
            sid = c.open(PROCESS)
            c.send(sid, grpc_frame(b"\xff\xff"), end=True)
            expect(c.wait(lambda: sid in c.ended, limit=20), "bad message not answered")
            expect(c.status(sid) == "3", "bad message status %r" % c.status(sid))
        finally:
            c.close()


def get(port, path="/metrics", method="GET", host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        conn.request(method, path)
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read().decode()
    finally:
        conn.close()


def samples(text):
    """{'name{labels}': value} of an exposition."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def scenario_counts(binary):
    port = free_port()
    p = Processor(binary, "127.0.0.1:%d" % port)
    try:
        status, headers, text = get(port)
        expect(status == 200, "first scrape: %d" % status)
        expect(headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"),
               "content type %r" % headers.get("Content-Type"))
        first = samples(text)
        for key in ['morv_credential_served{binding="beta"}',
                    'morv_credential_reloads_total{outcome="deferred"}',
                    'morv_transport_connections_closed_total{reason="handshake_timeout"}']:
            expect(first.get(key) == 0, "first scrape: %s = %r" % (key, first.get(key)))
        # Request outcomes have series only once they happen.
        expect("morv_extproc_requests_total{" not in text, "request series before any request")

        answer = p.call(b"/x", "alpha")
        expect(b"alpha-secret-3" in answer, "no injection")
        p.call(b"/x?access_token=t", "alpha")            # 400, query
        p.call(b"/x", "alpha", service="svc-other")       # 403, destination
        p.call(b"/x", "beta")                             # 503, no envelope
        p.call(b"/x")                                     # 403, no metadata
        p.call(b"/x", "made-up")                          # 403, unknown binding
        p.call(None, "alpha")                             # 400, no :path
        p.bad_message()

        status, _, text = get(port)
        expect(status == 200, "scrape: %d" % status)
        expect("alpha-secret" not in text, "a credential value in the scrape")
        s = samples(text)
        want = {
            'morv_extproc_requests_total{binding="alpha",outcome="injected"}': 1,
            'morv_extproc_requests_total{binding="alpha",outcome="query_refused"}': 1,
            'morv_extproc_requests_total{binding="alpha",outcome="destination_refused"}': 1,
            'morv_extproc_requests_total{binding="beta",outcome="unavailable"}': 1,
            'morv_extproc_requests_total{binding="unknown",outcome="invalid_metadata"}': 1,
            'morv_extproc_requests_total{binding="unknown",outcome="destination_refused"}': 1,
            'morv_extproc_requests_total{binding="unknown",outcome="invalid_message"}': 1,
            'morv_extproc_requests_total{binding="alpha",outcome="missing_path"}': 1,
            'morv_extproc_requests_total{binding="beta",outcome="injected"}': None,
            "morv_extproc_decision_seconds_count": 7,
            'morv_extproc_decision_seconds_bucket{le="+Inf"}': 7,
            'morv_credential_served{binding="alpha"}': 1,
            'morv_credential_served{binding="beta"}': 0,
            'morv_credential_version{binding="alpha"}': 3,
            'morv_credential_version{binding="beta"}': 0,
            'morv_credential_deadline_timestamp_seconds{binding="beta"}': 0,
            "morv_transport_streams": 0,
        }
        for key, value in want.items():
            expect(s.get(key) == value, "%s = %r, want %r" % (key, s.get(key), value))
        deadline = s['morv_credential_deadline_timestamp_seconds{binding="alpha"}']
        expect(deadline == 4070908800, "alpha deadline %r" % deadline)  # 2099-01-01
        passes = s["morv_credential_reload_passes_total"]
        expect(passes >= 1, "no reload pass counted")
        expect(s['morv_credential_reloads_total{outcome="accepted"}'] >= 1,
               "alpha's reload not counted")
        expect(s['morv_credential_reloads_total{outcome="unavailable"}'] == passes,
               "beta's failed reloads: one per pass")
        expect(not any(k.startswith("morv_credential_reloads_total{binding") for k in s),
               "reload results per binding")
        expect(s["morv_credential_reload_last_timestamp_seconds"] > time.time() - 3600,
               "last pass time")
        expect(s["process_open_fds"] > 0 and s["process_max_fds"] > 0, "descriptors")
        expect(s["process_resident_memory_bytes"] > 1 << 20, "RSS")
        expect(abs(s["process_start_time_seconds"] - time.time()) < 3600, "start time")
        expect(any(k.startswith("morv_build_info{") and v == 1 for k, v in s.items()),
               "build info")

        check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, text=True,
                               capture_output=True)
        expect(check.returncode == 0, "promtool check metrics: " + check.stdout + check.stderr)
        print("counts: %d samples, promtool clean" % len(s))
    finally:
        p.close()


def scrape_until(port, done, limit=30):
    """Scrapes until done(samples) holds; the last samples."""
    deadline = time.monotonic() + limit
    while True:
        status, _, text = get(port)
        expect(status == 200, "scrape: %d" % status)
        s = samples(text)
        if done(s) or time.monotonic() > deadline:
            return s
        time.sleep(0.05)


def closed(s, reason):
    return s['morv_transport_connections_closed_total{reason="%s"}' % reason]


def scenario_transport(binary):
    port = free_port()
    p = Processor(binary, "127.0.0.1:%d" % port)
    try:
        c = RawConnection(p.socket)
        c.handshake()
        c.send(frame(1, 4, 1, PROCESS_HEADERS))  # never finished
        s = scrape_until(port, lambda s: s["morv_transport_streams"] == 1)
        expect(s["morv_transport_streams"] == 1, "open streams %r" % s["morv_transport_streams"])
        expect(s["morv_transport_connections"] >= 1, "no open connection")
        c.close()

        d = RawConnection(p.socket)
        d.handshake()
        d.send(frame(1, 4, 1, PROCESS_HEADERS + literal_headers([(b"grpc-timeout", b"50m")])))
        expect(d.read_until(lambda: d.ended(1), limit=20), "the deadline did not end the call")
        d.close()

        failures = check_goaways(p.socket, CLOSINGS, "metrics")
        expect(not failures, "; ".join(failures))
        want_errors = len(CLOSINGS) - 1  # all but the handshake timeout
        s = scrape_until(port, lambda s: closed(s, "protocol_error") == want_errors and
                         s["morv_transport_streams"] == 0 and
                         s["morv_transport_deadline_expiries_total"] == 1)
        for key, want in [('morv_transport_connections_closed_total{reason="protocol_error"}',
                           want_errors),
                          ('morv_transport_connections_closed_total{reason="handshake_timeout"}', 1),
                          ('morv_transport_connections_closed_total{reason="room"}', 0),
                          ("morv_transport_deadline_expiries_total", 1),
                          ("morv_transport_streams", 0)]:
            expect(s[key] == want, "%s = %r, want %r" % (key, s[key], want))
    finally:
        p.close()

    # Room at the descriptor limit: silent clients older than the grace make
    # way for newcomers.
    port = free_port()
    p = Processor(binary, "127.0.0.1:%d" % port, descriptors=64)
    try:
        silent = [RawConnection(p.socket) for _ in range(30)]
        time.sleep(1.5)  # older than the grace newcomers are given
        newcomers = [RawConnection(p.socket) for _ in range(30)]
        s = scrape_until(port, lambda s: closed(s, "room") > 0)
        expect(closed(s, "room") > 0, "no connection counted as closed for room")
        for c in silent + newcomers:
            c.close()
        print("transport: open call, deadline, %d connection errors, handshake timeout and "
              "%d closed for room counted" % (want_errors, closed(s, "room")))
    finally:
        p.close()


def still_open(sock):
    """True while the server has neither closed nor answered the socket."""
    sock.setblocking(False)
    try:
        sock.recv(1)  # an answer or the end: not held
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def scenario_listener(binary):
    port = free_port()
    p = Processor(binary, "127.0.0.1:%d" % port)
    try:
        for method, path, want in [("GET", "/", 404), ("GET", "/metrics/x", 404),
                                   ("GET", "/other", 404), ("POST", "/metrics", 405),
                                   ("DELETE", "/metrics", 405), ("PUT", "/metrics", 405)]:
            status, headers, _ = get(port, path, method)
            expect(status == want, "%s %s: %d, want %d" % (method, path, status, want))
            if want == 405:
                expect(headers.get("Allow") == "GET, HEAD", "%s %s: Allow %r"
                       % (method, path, headers.get("Allow")))

        slow = []
        for _ in range(SLOW_SCRAPERS):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /metr")
            slow.append(s)
        status, _, text = get(port)
        expect(status == 200 and "morv_build_info" in text, "scrape beside slow scrapers")
        expect(b"alpha-secret-3" in p.call(b"/x", "alpha"), "ext_proc beside slow scrapers")
        held = sum(still_open(s) for s in slow)
        expect(held == SLOW_SCRAPERS,
               "only %d of %d slow scrapers still held: the scrape waited for them"
               % (held, SLOW_SCRAPERS))
        for s in slow:
            s.close()
        expect(p.proc.poll() is None, "processor died")
        print("listener: 404/405 as expected; a scrape and a call beside %d slow scrapers"
              % SLOW_SCRAPERS)
    finally:
        p.close()


def scenario_bind(binary):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    in_use = "127.0.0.1:%d" % busy.getsockname()[1]
    d = tempfile.mkdtemp(prefix="morv-metrics-bind-")
    try:
        p = Processor(binary)  # only for its configuration
        config = os.path.join(d, "config.json")
        shutil.copy(p.config, config)
        shutil.copytree(os.path.join(p.dir, "creds"), os.path.join(d, "creds"))
        p.close()
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace(p.dir, d))
        for address, why in [(in_use, "address already in use"),
                             ("host.invalid:9100", "bad host"),
                             ("::1:9100", "bad host: an IPv6 address is written in brackets"),
                             ("127.0.0.1:99999", "bad port"),
                             ("127.0.0.1:0", "bad port"),
                             ("127.0.0.1", "missing port"),
                             ("127.0.0.1:", "missing port")]:
            sock = os.path.join(d, "s.sock")
            r = subprocess.run([binary, "-config-file", config, "-uds-path", sock,
                                "-metrics-address", address],
                               capture_output=True, text=True, timeout=60)
            lines = r.stderr.splitlines()
            expect(r.returncode == 1, "%s: exit %d" % (address, r.returncode))
            expect(lines and lines[-1].startswith("-metrics-address %s: %s" % (address, why)),
                   "%s: last line %r" % (address, lines[-1:]))
            expect(not os.path.exists(sock), "%s: socket file left" % address)
        print("bind: every bad address refused at start")
    finally:
        busy.close()
        shutil.rmtree(d, ignore_errors=True)


def tcp_sockets(pid):
    """The TCP sockets among the process's descriptors."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    tcp = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                tcp.update(line.split()[9] for line in f)
        except OSError:
            pass
    return inodes & tcp


def scenario_off(binary):
    on = Processor(binary, "127.0.0.1:%d" % free_port())
    try:
        # The check sees the listener when there is one.
        expect(len(tcp_sockets(on.proc.pid)) == 1, "the listener not found")
    finally:
        on.close()
    off = Processor(binary)
    try:
        off.call(b"/x", "alpha")
        expect(not tcp_sockets(off.proc.pid), "a TCP socket without -metrics-address")
        print("off: no TCP socket")
    finally:
        off.close()


def parse_response(data):
    """(status, {lower-case name: value}, body) of a raw response; status None
    unless the bytes begin with a status line and a whole head."""
    head, sep, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    words = lines[0].split(b" ", 2)
    if not sep or len(words) < 2 or not words[0].startswith(b"HTTP/1.") or not words[1].isdigit():
        return None, {}, data
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode()
    return int(words[1]), headers, body


def dechunk(body):
    """The content of a chunked body, None unless it is complete."""
    out = b""
    while True:
        size_line, sep, rest = body.partition(b"\r\n")
        if not sep:
            return None
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return out if rest.startswith(b"\r\n") else None
        if len(rest) < size + 2 or rest[size:size + 2] != b"\r\n":
            return None
        out += rest[:size]
        body = rest[size + 2:]


def content(headers, body):
    """A whole response body decoded (chunks, gzip); None when cut short."""
    if headers.get("transfer-encoding") == "chunked":
        body = dechunk(body)
    if body is not None and headers.get("content-encoding") == "gzip":
        try:
            body = zlib.decompress(body, wbits=31)
        except zlib.error:
            return None
    return body


def exchange(port, request, limit=30):
    """Sends raw request bytes and reads until the server closes or the limit
    passes: (status, headers, body, closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        s.sendall(request)
        data, closed = b"", False
        deadline = time.monotonic() + limit
        while not closed and time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = s.recv(1 << 16)
            except socket.timeout:
                break
            except ConnectionResetError:
                chunk = b""
            closed = not chunk
            data += chunk
    return parse_response(data) + (closed,)


SCRAPE = b"GET /metrics HTTP/1.1\r\nHost: metrics\r\n\r\n"


def timed_scrape(port, limit=30):
    """One GET /metrics on a new connection: (seconds, answered whole with 200)."""
    start = time.monotonic()
    try:
        status, headers, body, closed = exchange(port, SCRAPE, limit)
    except OSError:
        status, headers, body, closed = None, {}, b"", False
    whole = status == 200 and closed and content(headers, body) is not None
    return time.monotonic() - start, whole


def held_connections(pid, port):
    """{socket inode: client port} of the listener's connections the process
    still holds a descriptor of."""
    inodes = tcp_sockets(pid)
    held = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, inode = fields[1], fields[2], fields[9]
            if inode in inodes and int(local.rsplit(":", 1)[1], 16) == port and \
                    remote != "00000000:0000":
                held[inode] = int(remote.rsplit(":", 1)[1], 16)
    return held


class Watch(threading.Thread):
    """Samples the processor every 0.1 s until stop(): how long each of the
    listener's connections was held (first to last sight), and the highest
    thread count, descriptor count and RSS."""

    def __init__(self, pid, port):
        super().__init__(daemon=True)
        self.pid, self.port = pid, port
        self.spans = {}  # inode -> [client port, first seen, last seen]
        self.held = {}
        self.threads = self.fds = self.rss_kib = 0
        self.done = threading.Event()
        self.start()

    def run(self):
        while not self.done.is_set():
            now = time.monotonic()
            try:
                self.held = held_connections(self.pid, self.port)
                self.threads = max(self.threads, proc_status(self.pid, "Threads"))
                self.fds = max(self.fds, len(os.listdir("/proc/%d/fd" % self.pid)))
                self.rss_kib = max(self.rss_kib, rss_kib(self.pid))
            except OSError:
                return  # the process is gone
            for inode, client in self.held.items():
                self.spans.setdefault(inode, [client, now, now])[2] = now
            self.done.wait(0.1)

    def held_ports(self):
        return set(self.held.values())

    def longest(self, clients):
        """The longest a connection from one of these client ports was held."""
        return max([last - first for client, first, last in self.spans.values()
                    if client in clients], default=0.0)

    def stop(self):
        self.done.set()
        self.join()


class Crowd(threading.Thread):
    """Slow clients of one kind, driven from one thread until stop():

      headers      a request head, one byte a second, never finished
      body         a GET declaring a 100,000-byte body, then one byte of it a
                   second, reading what comes back
      idle         connects and sends nothing
      unread       a whole GET whose answer it never reads (its receive
                   buffer shrunk to 4 KiB)
      slow_reader  a whole GET whose answer it reads 1 KiB a second

    With `again`, a client the server closed connects anew that many seconds
    later, as a hostile one would. Each connection's record (connected,
    answered, closed: monotonic times or None, status) stays in `records`."""

    HEAD = b"GET /metrics HTTP/1.1\r\nHost: metrics\r\n"
    FIRST = {"headers": HEAD, "body": HEAD + b"Content-Length: 100000\r\n\r\n", "idle": b"",
             "unread": HEAD + b"\r\n", "slow_reader": HEAD + b"\r\n"}

    def __init__(self, port, kind, count, again=None):
        super().__init__(daemon=True)
        self.port, self.kind, self.again = port, kind, again
        self.slots = [{"sock": None, "retry": 0.0} for _ in range(count)]
        self.records = []
        self.done = threading.Event()
        for slot in self.slots:
            self.connect(slot)
        self.start()

    def connect(self, slot):
        s = socket.socket()
        if self.kind == "unread":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        record = {"port": None, "connected": None, "answered": None, "closed": None,
                  "status": None}
        self.records.append(record)
        slot.update(sock=s, record=record, got=b"", next=0.0)

    def ports(self):
        return {r["port"] for r in self.records if r["port"] is not None}

    def up(self):
        return sum(r["connected"] is not None for r in self.records)

    def drop(self, slot, now):
        slot["record"]["closed"] = now
        slot["sock"].close()
        slot.update(sock=None, retry=now + self.again if self.again is not None else float("inf"))

    def events(self, slot, now):
        if slot["record"]["connected"] is None:
            return select.POLLOUT
        if self.kind == "unread" or (self.kind == "slow_reader" and now < slot["next"]):
            return 0
        return select.POLLIN

    def run(self):
        while not self.done.is_set():
            now = time.monotonic()
            poll, by_fd = select.poll(), {}
            for slot in self.slots:
                if slot["sock"] is None:
                    if now >= slot["retry"]:
                        self.connect(slot)
                    continue
                poll.register(slot["sock"], self.events(slot, now))
                by_fd[slot["sock"].fileno()] = slot
            for fd, _ in poll.poll(100):
                self.serve(by_fd[fd], time.monotonic())
            now = time.monotonic()
            for slot in self.slots:
                if slot["sock"] is not None and slot["record"]["connected"] is not None and \
                        self.kind in ("headers", "body") and now >= slot["next"]:
                    slot["next"] = now + 1
                    try:
                        slot["sock"].send(b"a")
                    except BlockingIOError:
                        pass
                    except OSError:
                        self.drop(slot, now)

    def serve(self, slot, now):
        record, sock = slot["record"], slot["sock"]
        if record["connected"] is None:
            if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                return self.drop(slot, now)
            record["connected"], record["port"] = now, sock.getsockname()[1]
            sock.send(self.FIRST[self.kind])
            slot["next"] = now + 1
            return None
        try:
            chunk = sock.recv(1024 if self.kind == "slow_reader" else 1 << 16)
        except BlockingIOError:
            return None
        except OSError:
            chunk = b""
        if not chunk:
            return self.drop(slot, now)
        slot["next"] = now + 1
        if record["status"] is None and len(slot["got"]) < 4096:
            slot["got"] += chunk
            record["status"] = parse_response(slot["got"])[0]
            if record["status"] is not None:
                record["answered"] = now
        return None

    def stop(self):
        self.done.set()
        self.join()
        for slot in self.slots:
            if slot["sock"] is not None:
                slot["sock"].close()


def wait_for(done, limit):
    deadline = time.monotonic() + limit
    while not done() and time.monotonic() < deadline:
        time.sleep(0.05)
    return done()


def scenario_body(binary):
    port = free_port()
    p = Processor(binary, "127.0.0.1:%d" % port)
    try:
        crowd = Crowd(port, "body", 4)
        expect(wait_for(lambda: crowd.up() == 4, 20), "the body senders did not connect")
        seconds, whole = timed_scrape(port)
        expect(whole, "no scrape beside 4 clients sending a body a byte a second (%.1f s)" % seconds)
        expect(wait_for(lambda: all(r["closed"] for r in crowd.records), MARGIN),
               "the body senders were not closed at once")
        crowd.stop()
        for r in crowd.records:
            expect(r["status"] == 400, "a GET with a body answered %r" % r["status"])
        print("body: 4 GETs with a body got 400 and were closed within %.2f s; a scrape beside "
              "them took %.3f s" % (max(r["closed"] - r["connected"] for r in crowd.records),
                                    seconds))
    finally:
        p.close()


def scenario_slow(binary):
    # About 1 MiB of exposition, so that no answer fits a socket's buffers.
    port = free_port()
    p = Processor(binary, "127.0.0.1:%d" % port, more=5500)
    try:
        threads = proc_status(p.proc.pid, "Threads")
        watch = Watch(p.proc.pid, port)
        crowds = [Crowd(port, kind, 4) for kind in ("headers", "body", "unread", "slow_reader")]
        # Those sending a body are answered at once; the others stay held.
        slow = lambda: set().union(*(c.ports() for c in crowds if c.kind != "body"))  # noqa: E731
        expect(wait_for(lambda: sum(c.up() for c in crowds) == 16 and len(slow()) == 12 and
                        slow() <= watch.held_ports(), 20), "16 slow clients not all connected")
        seconds, whole = timed_scrape(port)
        still = len(slow() & watch.held_ports())
        expect(whole, "no whole scrape beside 16 slow clients (%.1f s)" % seconds)
        expect(still == 12, "only %d of 12 slow clients still held: the scrape waited" % still)
        expect(wait_for(lambda: not slow() & watch.held_ports(), REQUEST_TIMEOUT + MARGIN),
               "slow clients held beyond %.0f s" % (REQUEST_TIMEOUT + MARGIN))
        for crowd in crowds:
            crowd.stop()
        longest = {c.kind: watch.longest(c.ports()) for c in crowds}
        for kind, held in longest.items():
            expect(held <= REQUEST_TIMEOUT + MARGIN, "%s held for %.1f s" % (kind, held))
        expect(watch.threads == threads, "threads %d, %d before" % (watch.threads, threads))

        # Readers that never read: each holds one part of its answer beyond
        # the socket's buffers, a scrape still gets its whole answer, and each
        # is closed at the connection's time limit.
        rss = rss_kib(p.proc.pid)
        crowd = Crowd(port, "unread", 48)
        expect(wait_for(lambda: crowd.up() == 48, 20), "the readers did not connect")
        time.sleep(1)  # every reader's answer made and held
        seconds_unread, whole = timed_scrape(port)
        expect(whole, "no whole scrape beside 48 readers that do not read")
        expect(wait_for(lambda: not crowd.ports() & watch.held_ports(), REQUEST_TIMEOUT + MARGIN),
               "readers that do not read held beyond %.0f s" % (REQUEST_TIMEOUT + MARGIN))
        crowd.stop()
        watch.stop()
        # A part per reader and the readings they share; whole answers held
        # would be 48 MiB.
        grown = (watch.rss_kib - rss) / 1024
        expect(SANITIZED or grown < 32,
               "RSS grew by %.0f MiB beside 48 readers that do not read" % grown)
        expect(p.alive(), "processor died")
        print("slow: a scrape beside 16 slow clients took %.3f s; held at most %s; threads %d; "
              "48 readers that do not read: RSS +%.0f MiB, a scrape %.3f s"
              % (seconds, ", ".join("%s %.1f s" % kv for kv in longest.items()), watch.threads,
                 grown, seconds_unread))
    finally:
        p.close()


GZIP_SCRAPE = b"GET /metrics HTTP/1.1\r\nHost: metrics\r\nAccept-Encoding: gzip\r\n\r\n"


def series(text):
    """The series of an exposition, without their values."""
    return sorted(line.rsplit(" ", 1)[0] for line in text.splitlines() if not line.startswith("#"))


def scenario_gzip(binary):
    port = free_port()
    p = Processor(binary, "127.0.0.1:%d" % port, more=2000)
    try:
        scrape_until(port, lambda s: s["morv_credential_reload_passes_total"] >= 1)
        _, plain_headers, plain, _ = exchange(port, SCRAPE)
        status, headers, body, closed = exchange(port, GZIP_SCRAPE)
        expect(status == 200 and closed, "gzip scrape: %r" % status)
        expect(headers.get("content-encoding") == "gzip" and
               headers.get("transfer-encoding") == "chunked", "gzip head %r" % headers)
        expect("content-encoding" not in plain_headers, "plain scrape compressed")
        text = content(headers, body)
        expect(text is not None, "the gzip stream is cut short or corrupt")
        plain = content(plain_headers, plain)
        # The same series and, apart from the counts that move between the two
        # scrapes (the process's and the decision's), the same lines.
        expect(series(text.decode()) == series(plain.decode()), "gzip: other series")
        moving = ("process_", "morv_credential_reload_last_")
        still = lambda t: [ln for ln in t.decode().splitlines() if not ln.startswith(moving)]  # noqa
        expect(still(text) == still(plain), "gzip: other text")
        compressed = len(dechunk(body))
        ratio = len(plain) / compressed
        expect(ratio > 5, "gzip saves too little: %.1fx" % ratio)
        # HTTP/1.0 takes no chunks: the close ends the body.
        status, headers, body, closed = exchange(
            port, b"GET /metrics HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n")
        expect(status == 200 and closed and "transfer-encoding" not in headers,
               "HTTP/1.0 gzip: %r %r" % (status, headers))
        expect(series(zlib.decompress(body, wbits=31).decode()) == series(plain.decode()),
               "HTTP/1.0 gzip: other series")
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=text.decode(), text=True,
                               capture_output=True)
        expect(check.returncode == 0, "promtool check metrics: " + check.stdout + check.stderr)
        print("gzip: %d bytes as %d compressed (%.0fx), the same series" %
              (len(plain), compressed, ratio))
    finally:
        p.close()


def scenario_large(binary, bindings=None):
    """As many bindings as the configuration's limit allows (--bindings=N for
    a build with a larger limit): RSS after five scrapes stays within twice
    the RSS after start, while readers that stop reading wait on a large
    answer."""
    n = bindings or 5500
    port = free_port()
    p = Processor(binary, "127.0.0.1:%d" % port, more=n)
    try:
        time.sleep(max(1.0, n / 50000))  # the first pass over the bindings
        rss_start = rss_kib(p.proc.pid)
        figures = []
        for _ in range(5):
            start = time.monotonic()
            _, headers, body, closed = exchange(port, SCRAPE)
            seconds = time.monotonic() - start
            text = content(headers, body)
            expect(closed and text is not None, "a large scrape cut short")
            figures.append((len(text), seconds))
        expect(text.count(b"morv_credential_served{") == n + 2, "not every binding's series")
        start = time.monotonic()
        _, headers, body, _ = exchange(port, GZIP_SCRAPE)
        gzip_seconds = time.monotonic() - start
        expect(content(headers, body) is not None, "a large gzip scrape cut short")
        stalled = []
        for _ in range(4):
            s = socket.create_connection(("127.0.0.1", port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(SCRAPE)
            stalled.append(s)
        ports = {s.getsockname()[1] for s in stalled}
        held = lambda: ports & set(held_connections(p.proc.pid, port).values())  # noqa: E731
        time.sleep(0.5)
        rss_stalled = rss_kib(p.proc.pid)
        expect(held() == ports, "readers that stopped reading were not held on a large answer")
        begun = time.monotonic()
        expect(wait_for(lambda: not held(), REQUEST_TIMEOUT + MARGIN),
               "a reader that stopped reading is held")
        released = time.monotonic() - begun + 0.5
        for s in stalled:
            s.close()
        time.sleep(0.2)
        rss_after = rss_kib(p.proc.pid)
        expect(p.alive(), "processor died")
        expect(SANITIZED or rss_after < 2 * rss_start,
               "RSS %d KiB after five scrapes, %d KiB after start" % (rss_after, rss_start))
        print("large: %d bindings, scrapes of %d bytes in %s s, gzip %.3f s (%d bytes); RSS %d "
              "KiB after start, %d KiB beside 4 stalled readers (released after %.1f s), %d KiB "
              "after" % (n, figures[-1][0], "/".join("%.3f" % f[1] for f in figures),
                         gzip_seconds, len(dechunk(body)), rss_start, rss_stalled, released,
                         rss_after))
    finally:
        p.close()


class ExtprocLoad:
    """ext_proc calls one after another, in a process of its own (so that
    neither the crowds' descriptors nor their Python threads reach it),
    until stop(): then `calls` holds (start, seconds, ok) of each."""

    def __init__(self, p):
        fork = multiprocessing.get_context("fork")
        self.calls = []
        self.done = fork.Event()
        self.results, sender = fork.Pipe(duplex=False)
        self.child = fork.Process(target=self.run, args=(p, sender), daemon=True)
        self.child.start()

    def run(self, p, sender):
        calls = []
        while not self.done.is_set():
            start = time.monotonic()
            try:
                ok = b"alpha-secret-3" in p.call(b"/x", "alpha")
            except Exception:  # noqa: BLE001 - any failure of the call counts
                ok = False
            calls.append((start, time.monotonic() - start, ok))
        sender.send(calls)

    def stop(self):
        self.done.set()
        self.calls = self.results.recv()
        self.child.join()

    def figures(self, since, until):
        """(calls, failures, p50 ms, p99 ms) of the calls begun in [since, until)."""
        chosen = [c for c in self.calls if since <= c[0] < until]
        if not chosen:
            return 0, 0, 0.0, 0.0
        latencies = sorted(c[1] for c in chosen)
        at = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1e3  # noqa
        return len(chosen), sum(not c[2] for c in chosen), at(0.5), at(0.99)


def scenario_flood(binary):
    port = free_port()
    p = Processor(binary, "127.0.0.1:%d" % port)
    try:
        threads = proc_status(p.proc.pid, "Threads")
        fds = len(os.listdir("/proc/%d/fd" % p.proc.pid))
        watch = Watch(p.proc.pid, port)
        load = ExtprocLoad(p)
        phases = []  # (name, begun, ended, scrapes)
        # Each crowd reconnects what the server closes, so it stays as large.
        for name, kind, count, again in [("alone", None, 0, None),
                                         ("4 clients sending a body", "body", 4, 0.5),
                                         ("200 slow header senders", "headers", 200, 0.5),
                                         ("2,000 idle connections", "idle", 2000, 1.0)]:
            crowd = Crowd(port, kind, count, again) if kind else None
            expect(not crowd or wait_for(lambda: crowd.up() >= count, 30),
                   name + ": did not connect")
            begun = time.monotonic()
            scrapes = []
            while time.monotonic() < begun + 6:
                scrapes.append(timed_scrape(port))
                time.sleep(0.25)
            phases.append((name, begun, time.monotonic(), scrapes))
            if crowd:
                crowd.stop()
            failed = sum(not whole for _, whole in scrapes)
            expect(not failed, "%s: %d of %d scrapes not answered" % (name, failed, len(scrapes)))
        load.stop()
        watch.stop()
        for name, begun, ended, scrapes in phases:
            calls, failures, p50, p99 = load.figures(begun, ended)
            print("flood: %-26s scrapes %2d, slowest %.3f s; ext_proc %5d calls, %d failed, "
                  "p50 %.2f ms, p99 %.2f ms" % (name, len(scrapes), max(s for s, _ in scrapes),
                                                calls, failures, p50, p99))
            expect(calls and not failures, "%s: %d of %d ext_proc calls failed"
                   % (name, failures, calls))
        print("flood: threads %d (%d before), descriptors at most %d (%d before), RSS at most "
              "%d KiB" % (watch.threads, threads, watch.fds, fds, watch.rss_kib))
        expect(watch.threads == threads, "threads %d, %d before" % (watch.threads, threads))
        # The listener's connections, and a few of the load's and the scrapes' own.
        expect(watch.fds <= fds + MAX_CONNECTIONS + 8, "descriptors %d, %d before"
               % (watch.fds, fds))
        expect(p.alive(), "processor died")
    finally:
        p.close()


def scenario_forms(binary):
    port = free_port()
    p = Processor(binary, "127.0.0.1:%d" % port)
    try:
        failures = []
        _, get_headers, text, _ = exchange(port, SCRAPE)
        status, headers, body, closed = exchange(port, b"HEAD /metrics HTTP/1.1\r\n"
                                                 b"Host: metrics\r\n\r\n")
        if status != 200 or not closed or body or not content(get_headers, text) or \
                any(headers.get(h) != get_headers.get(h)
                    for h in ("content-type", "transfer-encoding", "content-encoding")):
            failures.append("HEAD: %r %r, body %r" % (status, headers, body[:60]))
        for name, request, want in [
                ("websocket upgrade", b"GET /metrics HTTP/1.1\r\nHost: metrics\r\n"
                 b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 b"Sec-WebSocket-Version: 13\r\n\r\n", 200),
                ("absolute-form", b"GET http://metrics.example:9464/metrics HTTP/1.1\r\n"
                 b"Host: metrics.example:9464\r\n\r\n", 200),
                ("body", b"GET /metrics HTTP/1.1\r\nHost: metrics\r\nContent-Length: 5\r\n\r\n"
                 b"hello", 400),
                ("chunked body", b"GET /metrics HTTP/1.1\r\nHost: metrics\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400),
                ("HEAD with a body", b"HEAD /metrics HTTP/1.1\r\nHost: metrics\r\n"
                 b"Content-Length: 1\r\n\r\nx", 400),
                ("no Host", b"GET /metrics HTTP/1.1\r\n\r\n", 400),
                ("HTTP/1.0", b"GET /metrics HTTP/1.0\r\n\r\n", 200),
                ("HTTP/2.0", b"GET /metrics HTTP/2.0\r\nHost: metrics\r\n\r\n", 505),
                ("bare LF", b"GET /metrics HTTP/1.1\nHost: metrics\n\n", 200),
                ("head too large", b"GET /metrics HTTP/1.1\r\nHost: metrics\r\nX-Big: " +
                 b"a" * 9000 + b"\r\n\r\n", 431)]:
            status, headers, body, closed = exchange(port, request, limit=10)
            text = content(headers, body) if status == 200 else body
            if status != want or not closed or (want == 200 and not (text or b"").startswith(
                    b"# HELP")):
                failures.append("%s: status %r, want %d, %s, body %r" % (
                    name, status, want, "closed" if closed else "left open", body[:40]))
        expect(not failures, "; ".join(failures))
        print("forms: HEAD, upgrade, absolute-form, bodies and malformed heads answered")
    finally:
        p.close()


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def scenario_addresses(binary):
    """The listener on IPv6's loopback and on every address (no host), as
    Prometheus' own --web.listen-address takes them."""
    port = free_port()
    cases = [(":%d" % port, ["127.0.0.1"] + (["::1"] if ipv6_loopback() else []))]
    if ipv6_loopback():
        cases.insert(0, ("[::1]:%d" % port, ["::1"]))
    for address, hosts in cases:
        p = Processor(binary, metrics_address=address)
        try:
            for host in hosts:
                status, _, text = get(port, host=host)
                expect(status == 200 and "morv_build_info" in text, "%s via %s" % (address, host))
            expect('"msg":"metrics_listener","address":"%s"' % address in p.log(), p.log())
        finally:
            p.close()
        print("addresses: %s answered on %s" % (address, ", ".join(hosts)))


def replace_file(path, text):
    """Renamed onto the path, as a deploy tool replaces a file."""
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)



def scenario_reload(binary):
    port = free_port()
    p = Processor(binary, "127.0.0.1:%d" % port)
    applied, rejected = ('morv_config_reloads_total{outcome="applied"}',
                         'morv_config_reloads_total{outcome="rejected"}')
    successful = "morv_config_last_reload_successful"
    since = "morv_config_last_reload_success_timestamp_seconds"
    try:
        expect(b"alpha-secret-3" in p.call(b"/x", "alpha"), "no injection")
        s = samples(get(port)[2])
        started = s[since]
        expect(s[successful] == 1 and s[applied] == 0 and s[rejected] == 0,
               "before any reload: %r %r %r" % (s[successful], s[applied], s[rejected]))
        expect(abs(started - time.time()) < 3600, "start counts as the last success: %r" % started)
        with open(p.config) as f:
            valid = f.read()

        replace_file(p.config, "{")
        s = scrape_until(port, lambda s: s[rejected] >= 1)
        expect(s[rejected] >= 1 and s[successful] == 0 and s[since] == started,
               "after a refused file: %r %r %r" % (s[rejected], s[successful], s[since]))
        expect('morv_credential_served{binding="beta"}' in s, "the refused file changed the set")
        expect(b"alpha-secret-3" in p.call(b"/x", "alpha"), "the refused file changed an answer")
        expect(any('"outcome":"rejected","error":"parse config: ' in line
                   for line in p.log().splitlines()), "no config_reload ERROR line")

        root = os.path.join(p.dir, "creds")
        envelope = os.path.join(root, "gamma.json")
        with open(envelope, "w") as f:
            f.write('{"schema_version":1,"kv_version":1,"value":"gamma-secret-1",'
                    '"rotation_deadline":"2099-01-01T00:00:00Z","expires_at":""}')
        os.chmod(envelope, 0o600)
        replace_file(p.config, valid.replace("beta", "gamma"))
        s = scrape_until(port, lambda s: s[applied] >= 1)
        _, _, text = get(port)
        s = samples(text)
        expect(s[applied] >= 1 and s[successful] == 1 and s[since] > started,
               "after an applied file: %r %r %r" % (s[applied], s[successful], s[since]))
        expect('binding="beta"' not in text, "the dropped binding's series are still there")
        for key, want in [('morv_credential_served{binding="gamma"}', 1),
                          ('morv_extproc_requests_total{binding="gamma",outcome="injected"}', None),
                          ('morv_extproc_requests_total{binding="alpha",outcome="injected"}', 2)]:
            expect(s.get(key) == want, "%s = %r, want %r" % (key, s.get(key), want))
        expect(b"gamma-secret-1" in p.call(b"/x", "gamma"), "the added binding not served")
        p.call(b"/x", "beta")  # now an ID nobody configured
        s = samples(get(port)[2])
        for key, want in [('morv_extproc_requests_total{binding="gamma",outcome="injected"}', 1),
                          ('morv_extproc_requests_total{binding="unknown",'
                           'outcome="destination_refused"}', 1)]:
            expect(s.get(key) == want, "%s = %r, want %r" % (key, s.get(key), want))
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, text=True,
                               capture_output=True)
        expect(check.returncode == 0, "promtool check metrics: " + check.stdout + check.stderr)
        print("reload: refused and applied reloads counted, the series follow the bindings")
    finally:
        p.close()


SCENARIOS = {"reload": scenario_reload, "addresses": scenario_addresses, "counts": scenario_counts, "listener": scenario_listener, "bind": scenario_bind,
             "transport": scenario_transport, "off": scenario_off, "forms": scenario_forms,
             "body": scenario_body, "slow": scenario_slow, "flood": scenario_flood,
             "gzip": scenario_gzip, "large": scenario_large}


def main(argv):
    global SANITIZED
    SANITIZED = "--sanitized" in argv
    bindings = [int(a.split("=", 1)[1]) for a in argv if a.startswith("--bindings=")]
    for name in argv[2:]:
        if name == "large":
            scenario_large(argv[1], *bindings)
        elif not name.startswith("--"):
            SCENARIOS[name](argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
