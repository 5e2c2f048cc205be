#!/usr/bin/python3
"""The metrics listener of the real executable, as a scraper sees it.

  counts     an injection, 400s, 403s, a 503, an untrusted call, an unknown
             binding and an invalid message, then a scrape: every family is there, the
             counters say what happened, and promtool accepts the scrape.
  listener   other paths get 404, other methods 405 with Allow: GET; scrapers
             that send half a request line and then nothing hold neither a
             second scrape nor an ext_proc call.
  bind       an address that cannot be bound (in use, bad host, bad port, no
             port) ends serve at once with exit status 1 and one line naming
             the flag and the address.
  transport  an open call, a call ended by its grpc-timeout, every close for
             a connection error and the handshake timeout, and connections
             closed for room at the descriptor limit, each counted.
  off        without -metrics-address the processor holds no TCP socket.
  reload     a configuration file that is refused, then one that drops a binding
             and adds another: the reload families say so, the dropped
             binding's series go, the added one's appear, the kept one's
             counts carry on.

Usage: metrics.py PROCESSOR SCENARIO...
"""

import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import transport_limits  # noqa: E402
from transport_limits import (CLOSINGS, PROCESS, PROCESS_HEADERS, Client,  # noqa: E402
                              RawConnection, check_goaways, expect, field, frame,
                              grpc_frame, literal_headers)

PROMTOOL = "/usr/bin/promtool"
# The listener's request timeout is 5 s: a slow scraper still held after a
# scrape has been answered shows that the scrape did not wait for it.
SLOW_SCRAPERS = 3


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
    """A processor with bindings alpha (served) and beta (no envelope)."""

    def __init__(self, binary, metrics_address=None, descriptors=None):
        super().__init__(binary, descriptors=descriptors,
                         bindings=(("alpha", "alpha-secret-3", 3), ("beta", None, 0)),
                         args=("-metrics-address", metrics_address) if metrics_address else ())
        if metrics_address:
            # The ext_proc socket is bound before the listener starts.
            host, port = metrics_address.rsplit(":", 1)
            deadline = time.monotonic() + 20
            while True:
                try:
                    socket.create_connection((host, int(port)), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline or self.proc.poll() is not None:
                        raise SystemExit("metrics listener did not start: " + self.log())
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


def get(port, path="/metrics", method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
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
        for key in ['morv_extproc_requests_total{binding="beta",outcome="injected"}',
                    'morv_extproc_requests_total{binding="unknown",outcome="invalid_message"}',
                    'morv_credential_reloads_total{binding="beta",outcome="deferred"}',
                    'morv_transport_connections_closed_total{reason="handshake_timeout"}']:
            expect(first.get(key) == 0, "first scrape: %s = %r" % (key, first.get(key)))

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
            'morv_extproc_requests_total{binding="beta",outcome="injected"}': 0,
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
        expect(s['morv_credential_reloads_total{binding="alpha",outcome="accepted"}'] >= 1,
               "alpha's reload not counted")
        expect(s['morv_credential_reloads_total{binding="beta",outcome="unavailable"}'] == passes,
               "beta's failed reloads: one per pass")
        expect(s["morv_credential_reload_last_timestamp_seconds"] > time.time() - 3600,
               "last pass time")
        expect(s["morv_process_open_fds"] > 0 and s["morv_process_max_fds"] > 0, "descriptors")
        expect(s["morv_process_resident_memory_bytes"] > 1 << 20, "RSS")
        expect(abs(s["morv_process_start_time_seconds"] - time.time()) < 3600, "start time")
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
                                   ("HEAD", "/metrics", 405), ("PUT", "/metrics", 405)]:
            status, headers, _ = get(port, path, method)
            expect(status == want, "%s %s: %d, want %d" % (method, path, status, want))
            if want == 405:
                expect(headers.get("Allow") == "GET", "%s %s: Allow %r"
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
                          ('morv_extproc_requests_total{binding="gamma",outcome="injected"}', 0),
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


SCENARIOS = {"counts": scenario_counts, "listener": scenario_listener, "bind": scenario_bind,
             "transport": scenario_transport, "off": scenario_off, "reload": scenario_reload}


def main(argv):
    for name in argv[2:]:
        SCENARIOS[name](argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
