#!/usr/bin/python3
"""Clients that try to exhaust the serving transport, against the real executable.

Each scenario starts a processor, drives it with hand-made HTTP/2 frames
(python3-h2) and checks that it keeps serving other clients, with the memory
it holds bounded:

  unfinished   1 connection: 256 streams, each declaring a 4 MiB message and
               sending up to 4000 KiB of it, never finishing, obeying flow
               control. The server's RSS stays bounded, streams are ended
               with RESOURCE_EXHAUSTED, and a health check on another
               connection is answered.
  unfinished8  the same from 8 connections at once.
  prefix_only  4,000 streams sending only a 5-byte prefix that declares
               4 MiB, with the server under a 3 GiB address-space limit.
  big_messages 8 connections each sending one complete 4 MiB message at
               once: every message reaches the handler.
  deadline     grpc-timeout: a silent call ends with DEADLINE_EXCEEDED; an
               answered one keeps its answer and ends the same way; a
               malformed value is refused with INTERNAL.
  encoding     an unsupported grpc-encoding: UNIMPLEMENTED naming identity
               in grpc-accept-encoding.
  refused      streams beyond the advertised concurrent-stream limit are
               refused alone (REFUSED_STREAM); the connection serves on.
  conformance  frames RFC 9113 makes connection errors, each on a fresh
               connection: a GOAWAY naming the error, then the close.
  closings     every close the server starts (protocol errors, floods, the
               handshake timeout, room made at the connection cap, the
               forced stop) comes after a GOAWAY whose code names the reason.
  stop_error   a connection error while a graceful stop waits for a call:
               before the final GOAWAY, the error's GOAWAY and the close;
               after it, the error's GOAWAY and then the linger (the
               client's writes are still taken for a while).
  newcomers    4,096 idle handshaken connections fill the connection cap;
               16 clients connecting at the same instant are all answered,
               the room made by sending idle connections away.

Usage: transport_limits.py PROCESSOR [--sanitized] [SCENARIO...]
With --sanitized (an ASan build), the RSS bounds are reported but not
checked (ASan keeps freed memory in quarantine) and the address-space limit
is not set (ASan reserves terabytes of address space up front).
Prints one line of figures per scenario; exits non-zero on the first failure.
"""

import os
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
import hpack

PROCESS = "/envoy.service.ext_proc.v3.ExternalProcessor/Process"
CHECK = "/grpc.health.v1.Health/Check"
MIB = 1024 * 1024


def field(number, payload):
    """A length-delimited protobuf field."""
    n = len(payload)
    length = b""
    while True:
        byte = n & 0x7F
        n >>= 7
        length += bytes([byte | (0x80 if n else 0)])
        if not n:
            break
    return bytes([number << 3 | 2]) + length + payload


def grpc_frame(payload):
    return b"\0" + len(payload).to_bytes(4, "big") + payload


# ProcessingRequest{request_headers{headers{headers[{key ":path", raw_value "/x"}]}}}
REQUEST_HEADERS = field(2, field(1, field(1, field(1, b":path") + field(3, b"/x"))))
HEALTH_LIVE = field(1, b"morv.auth.live")
HEALTH_READY = field(1, b"morv.auth.ready")


def rss_kib(pid):
    return proc_status(pid, "VmRSS")


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Processor:
    """A running morv-auth-processor in a temporary directory, by default with
    one served binding, alpha. bindings: (id, value, kv_version) each, a value
    of None leaving the binding without an envelope file."""

    def __init__(self, binary, address_space=None, descriptors=None, cpus=None,
                 bindings=(("alpha", "alpha-1", 1),), args=("-log-level", "warn")):
        self.dir = tempfile.mkdtemp(prefix="morv-limits-")
        root = os.path.join(self.dir, "creds")
        os.mkdir(root, 0o700)
        entries = []
        for binding, value, kv_version in bindings:
            if value is not None:
                envelope = os.path.join(root, binding + ".json")
                with open(envelope, "w") as f:
                    f.write('{"schema_version":1,"kv_version":%d,"value":"%s",'
                            '"rotation_deadline":"2099-01-01T00:00:00Z","expires_at":""}'
                            % (kv_version, value))
                os.chmod(envelope, 0o600)
            entries.append('{"id":"%s","service":"svc-%s","namespace":"default",'
                           '"partition":"default","file":"%s.json","header_name":"authorization",'
                           '"header_scheme":"Bearer"}' % ((binding,) * 3))
        self.config = os.path.join(self.dir, "config.json")
        with open(self.config, "w") as f:
            f.write('{"schema_version":1,"credential_root":"%s","bindings":[%s]}'
                    % (root, ",".join(entries)))
        self.socket = os.path.join(self.dir, "ext_proc.sock")

        def limit():
            if address_space:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
            if descriptors:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
            if cpus:
                # The processor runs one serving thread per CPU it may use.
                os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])

        self.stderr = open(os.path.join(self.dir, "stderr"), "w+")
        self.proc = subprocess.Popen(
            [binary, "-config-file", self.config, "-uds-path", self.socket] + list(args),
            stdout=subprocess.DEVNULL, stderr=self.stderr, preexec_fn=limit)
        deadline = time.monotonic() + 20
        while True:
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.socket)
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise SystemExit("processor did not start: " + self.log())
                time.sleep(0.02)

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def alive(self):
        return self.proc.poll() is None

    def close(self):
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """One HTTP/2 connection with prior knowledge; not thread-safe."""

    def __init__(self, path, window=None):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.sock.setblocking(False)
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        if window:
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
            self.conn.increment_flow_control_window(window)
        self.headers = {}    # stream -> response headers
        self.trailers = {}   # stream -> trailers (or the trailers-only headers)
        self.data = {}       # stream -> response body bytes
        self.ended = set()   # streams ended by the server (END_STREAM or reset)
        self.resets = {}     # stream -> RST_STREAM error code
        self.flush()

    def open(self, path=PROCESS, extra=()):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"),
                                     (":path", path), (":authority", "morv"),
                                     ("content-type", "application/grpc"), ("te", "trailers")]
                               + list(extra))
        return sid

    def send(self, sid, data, end=False):
        self.conn.send_data(sid, data, end_stream=end)

    def flush(self):
        """Writes what is queued, reading meanwhile: a server that cannot
        write stops reading, and a client that only writes would then hang."""
        out = self.conn.data_to_send()
        while out:
            readable, writable, _ = select.select([self.sock], [self.sock], [], 10)
            if readable and not self.read():
                return False
            if writable:
                try:
                    n = self.sock.send(out)
                except BlockingIOError:
                    n = 0
                except OSError:
                    return False
                out = out[n:]
            elif not readable:
                raise TimeoutError("server neither reads nor writes")
            out += self.conn.data_to_send()
        return True

    def read(self):
        """Takes what has arrived; False once the server has closed."""
        try:
            chunk = self.sock.recv(1 << 20)
        except BlockingIOError:
            return True
        except OSError:
            return False
        if not chunk:
            return False
        for event in self.conn.receive_data(chunk):
            sid = getattr(event, "stream_id", None)
            if isinstance(event, h2.events.ResponseReceived):
                self.headers[sid] = dict(event.headers)
                if event.stream_ended:
                    self.trailers[sid] = dict(event.headers)
            elif isinstance(event, h2.events.TrailersReceived):
                self.trailers[sid] = dict(event.headers)
            elif isinstance(event, h2.events.DataReceived):
                self.data[sid] = self.data.get(sid, b"") + event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, sid)
            elif isinstance(event, h2.events.StreamReset):
                self.resets[sid] = event.error_code
                self.ended.add(sid)
            if isinstance(event, h2.events.StreamEnded) or getattr(event, "stream_ended", None):
                self.ended.add(sid)
        return True

    def pump(self, timeout=0.05):
        """Writes what is queued and reads what arrives within the timeout;
        False once the server has closed."""
        if not self.flush():
            return False
        readable, _, _ = select.select([self.sock], [], [], timeout)
        if readable and not self.read():
            return False
        return self.flush()

    def status(self, sid):
        return (self.trailers.get(sid) or {}).get("grpc-status")

    def wait(self, done, limit=20):
        deadline = time.monotonic() + limit
        while not done():
            if time.monotonic() > deadline or not self.pump():
                return done()
        return True

    def close(self):
        self.sock.close()


def health_check(path, service=HEALTH_LIVE):
    """A health check on a new connection; True when answered SERVING."""
    c = Client(path)
    try:
        sid = c.open(CHECK)
        c.send(sid, grpc_frame(service), end=True)
        c.wait(lambda: sid in c.ended, limit=10)
        return c.status(sid) == "0" and c.data.get(sid, b"").endswith(b"\x08\x01")
    finally:
        c.close()


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def flood_unfinished(path, streams, declared, send_bytes, seconds, stop):
    """Opens the streams and sends each one's bytes as the windows allow,
    never finishing a message, until `seconds` pass."""
    c = Client(path)
    left = {}
    for _ in range(streams):
        sid = c.open()
        c.send(sid, b"\0" + declared.to_bytes(4, "big"))
        left[sid] = send_bytes
    chunk = b"x" * 16384
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not stop.is_set():
        progressed = False
        for sid in list(left):
            if sid in c.ended:
                del left[sid]
                continue
            while left[sid] > 0:
                n = min(left[sid], c.conn.local_flow_control_window(sid),
                        c.conn.max_outbound_frame_size, len(chunk))
                if n <= 0:
                    break
                try:
                    c.send(sid, chunk[:n])
                except h2.exceptions.StreamClosedError:
                    left[sid] = 0
                    break
                left[sid] -= n
                progressed = True
            c.flush()
        if not c.pump(0.01 if progressed else 0.05):
            break
    return c


def scenario_unfinished(binary, sanitized, connections=1):
    # Two serving threads, whatever the machine: the process budget is then
    # the documented 24 MiB (each further thread brings a share of its own).
    p = Processor(binary, cpus=2)
    try:
        before = rss_kib(p.proc.pid)
        stop = threading.Event()
        clients = [None] * connections
        peak = [before]

        def run(i):
            clients[i] = flood_unfinished(p.socket, 256, 4 * MIB, 4000 * 1024, 8, stop)

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_kib(p.proc.pid))
                time.sleep(0.05)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(connections)]
        sampler = threading.Thread(target=sample)
        sampler.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # The clients still hold their unfinished streams open here.
        held = rss_kib(p.proc.pid)
        served = health_check(p.socket)
        stop.set()
        sampler.join()
        exhausted = sum(1 for c in clients for s in c.trailers.values()
                        if s.get("grpc-status") == "8")
        print(f"unfinished x{connections}: rss_kib before={before} holding={held} "
              f"peak={peak[0]} resource_exhausted={exhausted}")
        expect(p.alive(), "processor died: " + p.log())
        expect(served, "health check not answered while the flood held its streams")
        expect(exhausted > 0, "no stream was ended with RESOURCE_EXHAUSTED")
        if not sanitized:
            expect(peak[0] - before < 64 * 1024,
                   f"RSS grew by {peak[0] - before} KiB, the budgets allow far less")
        for c in clients:
            c.close()
    finally:
        p.close()


def scenario_prefix_only(binary, sanitized):
    p = Processor(binary, address_space=None if sanitized else 3 << 30)
    try:
        # One call on each serving thread first: a thread's first allocation
        # maps its malloc arena (64 MiB of address space), which is not what
        # is measured here.
        expect(health_check(p.socket) and health_check(p.socket), "not serving")
        before = proc_status(p.proc.pid, "VmSize")
        c = Client(p.socket)
        sids = []
        for i in range(4000):
            sid = c.open()
            c.send(sid, b"\0" + (4 * MIB).to_bytes(4, "big"))
            sids.append(sid)
            if i % 100 == 99:
                c.flush()
                c.pump(0)
        c.flush()
        c.pump(1)
        after = proc_status(p.proc.pid, "VmSize")
        served = health_check(p.socket)
        print(f"prefix_only: vmsize_kib before={before} after={after} growth={after - before} "
              f"rss_kib={rss_kib(p.proc.pid)}")
        expect(p.alive(), "processor died: " + p.log())
        expect(served, "health check not answered")
        expect(not c.ended, "a prefix-only stream was ended")
        c.close()
    finally:
        p.close()


def scenario_big_messages(binary, sanitized):
    p = Processor(binary)
    try:
        message = grpc_frame(b"\0" * (4 * MIB))  # reaches the handler, which refuses it
        results = [None] * 8

        def run(i):
            c = Client(p.socket)
            sid = c.open()
            sent = 0
            while sent < len(message) and sid not in c.ended:
                n = min(len(message) - sent, c.conn.local_flow_control_window(sid),
                        c.conn.max_outbound_frame_size)
                if n > 0:
                    c.send(sid, message[sent:sent + n], end=sent + n == len(message))
                    sent += n
                    c.flush()
                else:
                    c.pump()
            c.wait(lambda: sid in c.ended, limit=60)
            results[i] = c.status(sid)
            c.close()

        threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(f"big_messages: statuses={results}")
        # INVALID_ARGUMENT: the handler got the whole message and refused it.
        expect(results == ["3"] * 8, f"4 MiB messages did not all get through: {results}")
    finally:
        p.close()


def scenario_deadline(binary, sanitized):
    p = Processor(binary)
    try:
        c = Client(p.socket)
        silent = c.open(extra=[("grpc-timeout", "200m")])
        answered = c.open(extra=[("grpc-timeout", "300000u")])
        c.send(answered, grpc_frame(REQUEST_HEADERS))
        malformed = c.open(extra=[("grpc-timeout", "123456789S")])
        far = c.open(extra=[("grpc-timeout", "99999999H")])
        c.wait(lambda: {silent, answered, malformed} <= c.ended, limit=20)
        print(f"deadline: silent={c.status(silent)} answered={c.status(answered)} "
              f"answer_bytes={len(c.data.get(answered, b''))} malformed={c.status(malformed)}")
        expect(c.status(silent) == "4", "silent call not ended with DEADLINE_EXCEEDED")
        expect(c.status(answered) == "4", "answered call not ended with DEADLINE_EXCEEDED")
        expect(len(c.data.get(answered, b"")) > 5, "the answer sent before the deadline is lost")
        expect(c.status(malformed) == "13", "malformed grpc-timeout not refused with INTERNAL")
        expect(far not in c.ended, "a call with a far deadline was ended")
        c.close()
    finally:
        p.close()


def scenario_encoding(binary, sanitized):
    p = Processor(binary)
    try:
        c = Client(p.socket)
        sid = c.open(extra=[("grpc-encoding", "gzip")])
        c.wait(lambda: sid in c.ended, limit=10)
        trailers = c.trailers.get(sid, {})
        print(f"encoding: status={trailers.get('grpc-status')} "
              f"accept={trailers.get('grpc-accept-encoding')}")
        expect(trailers.get("grpc-status") == "12", "not UNIMPLEMENTED")
        expect(trailers.get("grpc-accept-encoding") == "identity", "no grpc-accept-encoding")
        c.close()
    finally:
        p.close()


def frame(kind, flags, sid, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + sid.to_bytes(4, "big") + payload


def literal_headers(headers):
    """A header block of literals without indexing: the same bytes every time."""
    block = b""
    for name, value in headers:
        block += b"\0" + bytes([len(name)]) + name + bytes([len(value)]) + value
    return block


def scenario_refused(binary, sanitized):
    # Raw frames: h2 itself keeps a client within the limit, and opens
    # thousands of streams slowly.
    p = Processor(binary)
    try:
        sock = socket.socket(socket.AF_UNIX)
        sock.connect(p.socket)
        sock.settimeout(60)
        sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
        frames = []   # (type, flags, stream id, payload) from the server
        pending = b""

        def read_until(done, limit=30):
            nonlocal pending
            sock.settimeout(0.5)
            deadline = time.monotonic() + limit
            while not done() and time.monotonic() < deadline:
                try:
                    chunk = sock.recv(1 << 16)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                pending += chunk
                while len(pending) >= 9:
                    n = int.from_bytes(pending[:3], "big")
                    if len(pending) < 9 + n:
                        break
                    frames.append((pending[3], pending[4],
                                   int.from_bytes(pending[5:9], "big") & 0x7FFFFFFF,
                                   pending[9:9 + n]))
                    pending = pending[9 + n:]
            sock.settimeout(60)  # the writes that follow
            return done()

        def limit_seen():
            for kind, flags, _, payload in frames:
                for at in range(0, len(payload) if kind == 4 and not flags & 1 else 0, 6):
                    if int.from_bytes(payload[at:at + 2], "big") == 3:
                        return int.from_bytes(payload[at + 2:at + 6], "big")
            return None

        read_until(lambda: limit_seen() is not None)
        limit = limit_seen()
        sock.sendall(b"".join(frame(4, 1, 0) for kind, flags, _, _ in frames
                              if kind == 4 and not flags & 1))
        request = literal_headers([(b":method", b"POST"), (b":scheme", b"http"),
                                   (b":path", PROCESS.encode()), (b":authority", b"morv"),
                                   (b"content-type", b"application/grpc"), (b"te", b"trailers")])
        sids = [1 + 2 * i for i in range(limit + 2)]
        sock.sendall(b"".join(frame(1, 4, sid, request) for sid in sids))

        def resets():
            return {sid: int.from_bytes(payload, "big")
                    for kind, _, sid, payload in frames if kind == 3}

        read_until(lambda: len(resets()) >= 2)
        refused = sorted(sid for sid, code in resets().items() if code == 7)
        # Room again: one stream is reset by the client; a health check follows.
        check = sids[-1] + 2
        sock.sendall(frame(3, 0, sids[0], (8).to_bytes(4, "big")) +
                     frame(1, 4, check, literal_headers([
                         (b":method", b"POST"), (b":scheme", b"http"), (b":path", CHECK.encode()),
                         (b":authority", b"morv"), (b"content-type", b"application/grpc")])) +
                     frame(0, 1, check, grpc_frame(HEALTH_LIVE)))
        read_until(lambda: any(k == 1 and f & 1 and sid == check for k, f, sid, _ in frames))
        decoder = hpack.Decoder()
        status = None
        for kind, flags, sid, payload in frames:
            if kind == 1:
                headers = dict(decoder.decode(payload))
                if sid == check and "grpc-status" in headers:
                    status = headers["grpc-status"]
        goaway = any(kind == 7 for kind, _, _, _ in frames)
        print(f"refused: limit={limit} refused={refused} goaway={goaway} after={status}")
        expect(refused == sids[-2:], f"refused streams: {refused}")
        expect(not goaway, "the connection was ended")
        expect(status == "0", "the connection did not serve on")
        sock.close()
    finally:
        p.close()


class RawConnection:
    """One connection written frame by frame, with what the server sent read
    back as (type, flags, stream id, payload)."""

    PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.frames = []
        self.closed = False
        self.pending = b""

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            self.closed = True

    def read_until(self, done, limit=10):
        self.sock.settimeout(0.2)
        deadline = time.monotonic() + limit
        while not done() and not self.closed and time.monotonic() < deadline:
            try:
                chunk = self.sock.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
                break
            self.pending += chunk
            while len(self.pending) >= 9:
                n = int.from_bytes(self.pending[:3], "big")
                if len(self.pending) < 9 + n:
                    break
                self.frames.append((self.pending[3], self.pending[4],
                                    int.from_bytes(self.pending[5:9], "big") & 0x7FFFFFFF,
                                    self.pending[9:9 + n]))
                self.pending = self.pending[9 + n:]
        return done()

    def handshake(self):
        """The client preface and SETTINGS, and the ACK of the server's."""
        self.send(self.PREFACE + frame(4, 0, 0))
        self.read_until(lambda: any(k == 4 and not f & 1 for k, f, _, _ in self.frames))
        self.send(frame(4, 1, 0))

    def goaway_code(self):
        for kind, _, _, payload in self.frames:
            if kind == 7:
                return int.from_bytes(payload[4:8], "big")
        return None

    def reset_code(self, sid):
        for kind, _, s, payload in self.frames:
            if kind == 3 and s == sid:
                return int.from_bytes(payload, "big")
        return None

    def ended(self, sid):
        return any(k in (0, 1) and f & 1 and s == sid for k, f, s, _ in self.frames)

    def close(self):
        self.sock.close()


PROCESS_HEADERS = literal_headers([(b":method", b"POST"), (b":scheme", b"http"),
                                   (b":path", PROCESS.encode()), (b":authority", b"morv"),
                                   (b"content-type", b"application/grpc"), (b"te", b"trailers")])
CHECK_HEADERS = literal_headers([(b":method", b"POST"), (b":scheme", b"http"),
                                 (b":path", CHECK.encode()), (b":authority", b"morv"),
                                 (b"content-type", b"application/grpc"), (b"te", b"trailers")])
BINDING_METADATA = [(b"x-morv-auth-binding", b"alpha"), (b"x-morv-auth-service", b"svc-alpha"),
                    (b"x-morv-auth-namespace", b"default"),
                    (b"x-morv-auth-partition", b"default")]
SKIPPED = 77  # the exit status CTest reads as a skip
NO_ERROR, PROTOCOL_ERROR, FLOW_CONTROL_ERROR, SETTINGS_TIMEOUT = 0, 1, 3, 4
STREAM_CLOSED, FRAME_SIZE_ERROR, COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 5, 6, 9, 11


def case_lower_stream_id(c):
    """HEADERS opening a stream below one already opened (RFC 9113 5.1.1)."""
    c.handshake()
    c.send(frame(1, 4, 5, CHECK_HEADERS) + frame(1, 4, 3, CHECK_HEADERS))
    return PROTOCOL_ERROR


def case_data_on_closed_stream(c):
    """DATA on a stream both sides have ended (RFC 9113 5.1, closed)."""
    c.handshake()
    c.send(frame(1, 4, 1, CHECK_HEADERS) + frame(0, 1, 1, grpc_frame(HEALTH_LIVE)))
    c.read_until(lambda: c.ended(1))
    c.send(frame(0, 0, 1, b"late"))
    return STREAM_CLOSED


def case_window_beyond_maximum(c):
    """A SETTINGS_INITIAL_WINDOW_SIZE change that takes an open stream's window
    beyond 2^31-1 (RFC 9113 6.9.2): a connection error."""
    c.handshake()
    c.send(frame(1, 4, 1, CHECK_HEADERS) +
           frame(8, 0, 1, (0x7FFFFFFF - 65535).to_bytes(4, "big")) +
           frame(4, 0, 0, (4).to_bytes(2, "big") + (65536).to_bytes(4, "big")))
    return FLOW_CONTROL_ERROR


def case_settings_ack_first(c):
    """The preface followed by a SETTINGS ACK instead of the client's own
    SETTINGS (RFC 9113 3.4)."""
    c.send(RawConnection.PREFACE + frame(4, 1, 0))
    return PROTOCOL_ERROR


CONFORMANCE = [case_lower_stream_id, case_data_on_closed_stream, case_window_beyond_maximum,
               case_settings_ack_first]


def scenario_conformance(binary, sanitized):
    """Each case on a fresh connection: the server answers with a GOAWAY
    naming the error RFC 9113 requires, then closes."""
    p = Processor(binary)
    try:
        failures = check_goaways(p.socket, CONFORMANCE, "conformance")
        expect(p.alive(), "the processor ended")
        expect(health_check(p.socket), "no longer serving")
        expect(not failures, "; ".join(failures))
    finally:
        p.close()


def close_not_http2(c):
    """Not the HTTP/2 client preface (RFC 9113 3.4)."""
    c.send(b"GET / HTTP/1.1\r\nHost: morv\r\n\r\n")
    return PROTOCOL_ERROR


def close_continuation_flood(c):
    """A header block in more CONTINUATION frames than the library's flood
    guard takes, however small the whole list."""
    c.handshake()
    c.send(frame(1, 0, 1, CHECK_HEADERS[:2]) +
           b"".join(frame(9, 0, 1, CHECK_HEADERS[2 + i:3 + i]) for i in range(9)) +
           frame(9, 4, 1, CHECK_HEADERS[11:]))
    return ENHANCE_YOUR_CALM


def close_ping_flood(c):
    """PINGs sent far faster than their answers are read."""
    c.handshake()
    c.send(b"".join(frame(6, 0, 0, i.to_bytes(8, "big")) for i in range(5000)))
    return ENHANCE_YOUR_CALM


def close_settings_flood(c):
    """SETTINGS frames sent far faster than their acknowledgements are read."""
    c.handshake()
    c.send(frame(4, 0, 0) * 5000)
    return ENHANCE_YOUR_CALM


def close_frame_too_large(c):
    """A frame beyond the 16 KiB SETTINGS_MAX_FRAME_SIZE (RFC 9113 4.2)."""
    c.handshake()
    c.send(frame(1, 4, 1, PROCESS_HEADERS) + frame(0, 0, 1, bytes(16385)))
    return FRAME_SIZE_ERROR


def close_bad_hpack(c):
    """A header block naming an index beyond the HPACK tables (RFC 9113 4.3)."""
    c.handshake()
    c.send(frame(1, 5, 1, b"\xff\xff\x7f"))
    return COMPRESSION_ERROR


def close_connection_window_overflow(c):
    """A WINDOW_UPDATE taking the connection window beyond 2^31-1 (6.9.1)."""
    c.handshake()
    c.send(frame(8, 0, 0, (0x7FFFFFFF).to_bytes(4, "big")))
    return FLOW_CONTROL_ERROR


def close_handshake_timeout(c):
    """A client that connects and never sends its preface."""
    c.read_until(lambda: c.closed, limit=20)
    return SETTINGS_TIMEOUT


CLOSINGS = [close_not_http2, close_continuation_flood, close_ping_flood, close_settings_flood,
            close_frame_too_large, close_bad_hpack, close_connection_window_overflow,
            close_handshake_timeout]


def check_goaways(path, cases, scenario):
    """Runs each case on a fresh connection: the GOAWAY code it returns must
    come, then the close. Returns the failures."""
    failures = []
    for case in cases:
        c = RawConnection(path)
        want = case(c)
        c.read_until(lambda: c.closed, limit=20)
        name = case.__name__.split("_", 1)[1]
        got = c.goaway_code()
        print(f"{scenario}: {name}: goaway={got} closed={c.closed}")
        if got != want or not c.closed:
            failures.append(f"{name}: want GOAWAY {want} and a close, "
                            f"got GOAWAY {got}, closed={c.closed}")
        c.close()
    return failures


def room_at_the_cap(binary):
    """Under a low descriptor limit, clients that never send their preface
    fill the connection cap; each one closed to make room for newcomers is
    told so with GOAWAY(NO_ERROR) first."""
    p = Processor(binary, descriptors=64)
    failures = []
    try:
        silent = [RawConnection(p.socket) for _ in range(30)]
        time.sleep(1.5)  # older than the grace newcomers are given
        newcomers = [RawConnection(p.socket) for _ in range(30)]
        for c in silent:
            c.read_until(lambda: c.closed, limit=0.1)
        closed = [c for c in silent if c.closed]
        codes = sorted({c.goaway_code() for c in closed}, key=str)
        print(f"closings: room: closed={len(closed)} goaway={codes}")
        if not closed or codes != [NO_ERROR]:
            failures.append(f"room: {len(closed)} closed, GOAWAY codes {codes}")
        for c in silent + newcomers:
            c.close()
    finally:
        p.close()
    return failures


def forced_stop(binary):
    """A call still open when the stop's wait runs out: the forced close
    comes after a GOAWAY too."""
    p = Processor(binary)
    try:
        c = RawConnection(p.socket)
        c.handshake()
        c.send(frame(1, 4, 1, PROCESS_HEADERS))
        time.sleep(0.2)
        p.proc.terminate()
        c.read_until(lambda: c.closed, limit=60)
        last = c.frames[-1][0] if c.frames else None
        print(f"closings: forced_stop: goaway={c.goaway_code()} last_frame={last} "
              f"closed={c.closed}")
        c.close()
        if c.goaway_code() != NO_ERROR or last != 7 or not c.closed:
            return [f"forced stop: GOAWAY {c.goaway_code()}, last frame {last}, "
                    f"closed={c.closed}"]
        return []
    finally:
        p.close()


def scenario_closings(binary, sanitized):
    p = Processor(binary)
    try:
        failures = check_goaways(p.socket, CLOSINGS, "closings")
        expect(p.alive(), "the processor ended")
        expect(health_check(p.socket), "no longer serving")
    finally:
        p.close()
    failures += room_at_the_cap(binary) + forced_stop(binary)
    expect(not failures, "; ".join(failures))


def writes_taken(c, seconds):
    """Whether the connection takes the client's PINGs for that long."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            c.sock.sendall(frame(6, 0, 0, b"stillopn"))
        except OSError:
            return False
        time.sleep(0.05)
    return True


def error_during_stop(binary, final_goaway_first):
    """A held ext_proc call keeps the graceful stop waiting; DATA on the
    answered (closed) stream 1 is a connection error. Returns failures."""
    p = Processor(binary)
    name = "after the final GOAWAY" if final_goaway_first else "before the final GOAWAY"
    try:
        c = RawConnection(p.socket)
        c.handshake()
        c.send(frame(1, 4, 1, CHECK_HEADERS) + frame(0, 1, 1, grpc_frame(HEALTH_LIVE)) +
               frame(1, 4, 3, PROCESS_HEADERS))
        c.read_until(lambda: c.ended(1))
        p.proc.terminate()
        stop_ping = lambda: [pl for k, f, _, pl in c.frames if k == 6 and not f & 1]
        c.read_until(lambda: stop_ping())
        goaways = lambda: [pl for k, _, _, pl in c.frames if k == 7]
        if final_goaway_first:
            c.send(frame(6, 1, 0, stop_ping()[0]))
            c.read_until(lambda: len(goaways()) == 2)
        before = len(goaways())
        c.send(frame(0, 0, 1, b"late"))
        c.read_until(lambda: c.closed, limit=10)
        codes = [int.from_bytes(pl[4:8], "big") for pl in goaways()[before:]]
        taken = writes_taken(c, 0.5)
        print(f"stop_error: {name}: goaways={len(goaways())} error={codes} "
              f"eof={c.closed} writes_taken={taken}")
        c.close()
        p.proc.wait(20)
        failures = []
        if codes != [STREAM_CLOSED] or not c.closed:
            failures.append(f"{name}: GOAWAY codes {codes} after the error, eof={c.closed}")
        if taken != final_goaway_first:
            failures.append(f"{name}: writes taken after the end: {taken}")
        if p.proc.returncode != 0:
            failures.append(f"{name}: exit status {p.proc.returncode}")
        return failures
    finally:
        p.close()


def scenario_stop_error(binary, sanitized):
    failures = error_during_stop(binary, False) + error_during_stop(binary, True)
    expect(not failures, "; ".join(failures))


def newcomer_call(path, start, answers, i):
    """One client that connects once start opens, makes one ext_proc call
    and records what the first stream's DATA carried (None: no answer)."""
    start.wait()
    c = RawConnection(path)
    try:
        c.handshake()
        c.send(frame(1, 4, 1, PROCESS_HEADERS + literal_headers(BINDING_METADATA))
               + frame(0, 1, 1, grpc_frame(REQUEST_HEADERS)))
        c.read_until(lambda: c.ended(1), limit=30)
        data = b"".join(p for k, _, s, p in c.frames if k == 0 and s == 1)
        answers[i] = data if c.ended(1) else None
    finally:
        c.close()


def sent_away(c):
    """Whether the server has closed this idle connection (read without waiting)."""
    c.sock.setblocking(False)
    try:
        while True:
            chunk = c.sock.recv(1 << 16)
            if not chunk:
                return True
            c.pending += chunk
    except BlockingIOError:
        return False
    except OSError:
        return True


def scenario_newcomers(binary, sanitized):
    cap, newcomers = 4096, 16
    # Both this client and the processor need room for the cap and more.
    want = 2 * cap
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), max(hard, want)))
    except (ValueError, OSError) as e:
        print(f"newcomers: skipped, the descriptor limit cannot be raised to {want}: {e}")
        sys.exit(SKIPPED)
    p = Processor(binary, descriptors=want, cpus=2)
    idle = []
    try:
        for _ in range(cap):
            c = RawConnection(p.socket)
            c.send(RawConnection.PREFACE + frame(4, 0, 0) + frame(6, 0, 0, b"idle-cap"))
            idle.append(c)
        # A PING answered: the server has taken the connection and its preface.
        acked = sum(1 for c in idle if c.read_until(
            lambda c=c: any(k == 6 and f & 1 for k, f, _, _ in c.frames), limit=30))
        expect(acked == cap, f"{cap - acked} of the idle connections were not served")
        time.sleep(1.5)  # every idle connection older than a newcomer's grace
        start = threading.Event()
        answers = [None] * newcomers
        threads = [threading.Thread(target=newcomer_call, args=(p.socket, start, answers, i))
                   for i in range(newcomers)]
        for t in threads:
            t.start()
        started = time.monotonic()
        start.set()
        for t in threads:
            t.join()
        took = time.monotonic() - started
        answered = sum(1 for a in answers if a and b"Bearer alpha-1" in a)
        away = sum(1 for c in idle if sent_away(c))
        print(f"newcomers: {answered} of {newcomers} answered in {took * 1000:.0f} ms, "
              f"{away} idle connections sent away")
        expect(answered == newcomers, f"{newcomers - answered} newcomers went unanswered")
        expect(away >= 1, "no idle connection was sent away to make room")
        expect(p.alive(), "the processor ended")
    finally:
        for c in idle:
            c.close()
        p.close()


SCENARIOS = {
    "unfinished": lambda b, s: scenario_unfinished(b, s, 1),
    "unfinished8": lambda b, s: scenario_unfinished(b, s, 8),
    "prefix_only": scenario_prefix_only,
    "big_messages": scenario_big_messages,
    "deadline": scenario_deadline,
    "encoding": scenario_encoding,
    "refused": scenario_refused,
    "conformance": scenario_conformance,
    "closings": scenario_closings,
    "stop_error": scenario_stop_error,
    "newcomers": scenario_newcomers,
}


def main(argv):
    binary = argv[1]
    sanitized = "--sanitized" in argv[2:]
    names = [a for a in argv[2:] if not a.startswith("--")] or list(SCENARIOS)
    for name in names:
        SCENARIOS[name](binary, sanitized)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
