#!/usr/bin/python3
"""The processor's metrics read back through a real Prometheus.

Starts a processor with four bindings and -metrics-address on a free
loopback port, and Debian's /usr/bin/prometheus scraping it every second
with the alert rules of examples/ loaded (its own configuration, storage
and port in a temporary directory: a packaged server on :9090 is neither
used nor disturbed). Then drives the processor as Envoy would
(morv-extproc-request) and reads everything back through Prometheus' HTTP
API:

  alpha  served; injections, a query credential (400), a wrong destination
         (403), then a rotation to kv_version 2;
  beta   served, its deadline half an hour away (MorvCredentialDeadlineSoon);
  gamma  no envelope file (503, reload outcome unavailable);
  delta  an envelope past its deadline (503, reload outcome expired);
  and a binding ID nobody configured, which counts under binding="unknown".

It checks the request counts by outcome, served, version, deadline and
reload series, up == 1, that every rule of the rules file loads and
evaluates, which alerts are firing and pending, and the dashboard with
its variables filled as Grafana does: each offers the processor's values,
every expression runs on the real series and names only families the
processor serves, and one binding picked narrows the panels to it.

Usage: prometheus_e2e.py PROCESSOR REQUEST_TOOL EXAMPLES_DIR
Exits 77 (skipped) when /usr/bin/prometheus is missing.
"""

import calendar
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from examples_check import dashboard_expressions  # noqa: E402

PROMETHEUS = "/usr/bin/prometheus"
JOB = "morv-auth-processor"
LIMIT = 90  # seconds to wait for any one condition; generous for a loaded machine

BINDINGS = {  # id -> service
    "alpha": "svc-alpha",
    "beta": "svc-beta",
    "gamma": "svc-gamma",
    "delta": "svc-delta",
}


def utc(ts):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ts))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_envelope(root, name, kv_version, value, deadline):
    """Written the way an agent must: a temporary file renamed over the old."""
    tmp = os.path.join(root, "." + name + ".tmp")
    with open(tmp, "w") as f:
        json.dump({"schema_version": 1, "kv_version": kv_version, "value": value,
                   "rotation_deadline": deadline, "expires_at": ""}, f)
    os.chmod(tmp, 0o600)
    os.rename(tmp, os.path.join(root, name))


def http_get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def wait_for(what, check, limit=LIMIT, alive=()):
    """Polls check() until it returns a true value, or a pair whose first
    item is true; fails with the last value (or the pair's second item, or
    the error) after the limit, or at once if a process ended."""
    deadline = time.monotonic() + limit
    last = None
    while True:
        try:
            result = check()
            if isinstance(result, tuple):
                result, last = result
            else:
                last = result
            if result:
                return last
        except (OSError, ValueError, KeyError) as e:
            last = e
        for p in alive:
            if p.poll() is not None:
                raise AssertionError(f"{what}: {p.args[0]} ended with {p.returncode}")
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {limit} s (last: {last})")
        time.sleep(0.25)


class Prometheus:
    def __init__(self, base):
        self.base = base

    def api(self, path, **params):
        url = f"{self.base}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        body = json.loads(http_get(url))
        if body.get("status") != "success":
            raise ValueError(f"{path}: {body}")
        return body["data"]

    def query(self, expr):
        """An instant vector as {frozenset(labels without __name__): value}."""
        data = self.api("query", query=expr)
        if data["resultType"] != "vector":
            raise ValueError(f"{expr}: {data['resultType']}")
        return {frozenset((k, v) for k, v in s["metric"].items() if k != "__name__"):
                float(s["value"][1]) for s in data["result"]}

    def by(self, expr, label):
        return {dict(k).get(label): v for k, v in self.query(expr).items()}


class Run:
    """Every process and directory the test starts, ended and removed at exit."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="morv-prometheus-")
        self.procs = []

    def start(self, name, argv):
        log = open(os.path.join(self.dir, name + ".log"), "w+")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT)
        self.procs.append((p, log))
        return p

    def logs(self):
        out = []
        for p, log in self.procs:
            log.seek(0)
            out.append(f"--- {p.args[0]} (last lines)\n" + "".join(log.readlines()[-25:]))
        return "\n".join(out)

    def close(self):
        for p, _ in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p, log in self.procs:
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def request(tool, uds, binding, service, path="/"):
    """One ext_proc exchange; returns the tool's first line (the decision)."""
    r = subprocess.run([tool, "-uds-path", uds, "-binding", binding, "-service", service,
                        "-path", path], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError(f"morv-extproc-request {binding}: {r.stderr.strip()}")
    return r.stdout.splitlines()[0]


def drive(tool, uds, root):
    """The requests and the rotation; returns the requests sent by outcome."""
    sent = {}

    def expect(outcome, decision, binding, service, path="/"):
        line = request(tool, uds, binding, service, path)
        if not line.startswith(decision):
            raise AssertionError(f"{binding} {path}: {line!r}, want {decision!r}")
        sent[outcome] = sent.get(outcome, 0) + 1

    for _ in range(3):
        expect("injected", "injected:", "alpha", "svc-alpha")
    expect("query_refused", "refused: HTTP 400", "alpha", "svc-alpha", "/x?api_key=abc")
    expect("query_refused", "refused: HTTP 400", "alpha", "svc-alpha", "/x?X-Goog-Api-Key=abc")
    expect("destination_refused", "refused: HTTP 403", "alpha", "svc-other")
    expect("destination_refused", "refused: HTTP 403", "nope", "svc-alpha")
    expect("unavailable", "refused: HTTP 503", "gamma", "svc-gamma")
    expect("unavailable", "refused: HTTP 503", "gamma", "svc-gamma")
    expect("unavailable", "refused: HTTP 503", "delta", "svc-delta")

    before = request(tool, uds, "alpha", "svc-alpha")
    sent["injected"] += 1
    write_envelope(root, "alpha.json", 2, "alpha-2", "2099-01-01T00:00:00Z")
    # The rotation is served once an injection carries another value (the
    # tool prints a digest of the injected credential, never the value).
    def rotated():
        sent["injected"] += 1
        return request(tool, uds, "alpha", "svc-alpha") != before
    wait_for("rotated credential served", rotated)
    return sent


def main(argv):
    processor, tool, examples = argv[1], argv[2], os.path.abspath(argv[3])
    if not os.access(PROMETHEUS, os.X_OK):
        print(f"SKIP: {PROMETHEUS} is missing (Debian's prometheus package; scripts/bootstrap)")
        return 77

    run = Run()
    try:
        root = os.path.join(run.dir, "creds")
        os.mkdir(root, 0o700)
        now = time.time()
        beta_deadline = int(now) + 1800
        write_envelope(root, "alpha.json", 1, "alpha-1", "2099-01-01T00:00:00Z")
        write_envelope(root, "beta.json", 1, "beta-1", utc(beta_deadline))
        write_envelope(root, "delta.json", 1, "delta-1", utc(now - 3600))
        config = os.path.join(run.dir, "config.json")
        with open(config, "w") as f:
            json.dump({"schema_version": 1, "credential_root": root, "bindings": [
                {"id": b, "service": s, "namespace": "default", "partition": "default",
                 "file": b + ".json", "header_name": "authorization", "header_scheme": "Bearer"}
                for b, s in BINDINGS.items()]}, f)

        uds = os.path.join(run.dir, "ext_proc.sock")
        metrics = f"127.0.0.1:{free_port()}"
        proc = run.start("processor", [processor, "-config-file", config, "-uds-path", uds,
                                       "-metrics-address", metrics, "-log-level", "warn"])
        wait_for("processor metrics listener", lambda: http_get(f"http://{metrics}/metrics"),
                 alive=[proc])

        web = f"127.0.0.1:{free_port()}"
        prom_config = os.path.join(run.dir, "prometheus.yml")
        with open(prom_config, "w") as f:
            # JSON is YAML.
            json.dump({"global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
                       "rule_files": [os.path.join(examples, "morv-auth-processor.rules.yml")],
                       "scrape_configs": [{"job_name": JOB, "static_configs": [
                           {"targets": [metrics]}]}]}, f)
        server = run.start("prometheus", [
            PROMETHEUS, "--config.file", prom_config,
            "--storage.tsdb.path", os.path.join(run.dir, "tsdb"),
            "--web.listen-address", web, "--log.level", "warn"])
        wait_for("prometheus ready", lambda: "Ready" in http_get(f"http://{web}/-/ready"),
                 alive=[server])
        prom = Prometheus(f"http://{web}")
        alive = [proc, server]

        # The first scrapes, before any request: every binding's served
        # series is there; request series come only with their outcomes.
        wait_for("first scrape", lambda: prom.query(f'up{{job="{JOB}"}} == 1'), alive=alive)
        first = prom.by("morv_credential_served", "binding")
        if set(first) != set(BINDINGS):
            raise AssertionError(f"served series before any request: {first}")
        if prom.query("morv_extproc_requests_total"):
            raise AssertionError("request series before any request")

        sent = drive(tool, uds, root)
        total = sum(sent.values())
        print(f"sent: {sent}")

        checks = [
            ("up", f'up{{job="{JOB}"}}', "job", {JOB: 1}),
            # Only the outcomes that happened have series.
            ("requests by outcome", "sum by (outcome) (morv_extproc_requests_total)",
             "outcome", {k: float(v) for k, v in sent.items()}),
            ("injections by binding",
             'sum by (binding) (morv_extproc_requests_total{outcome="injected"}) > 0', "binding",
             {"alpha": sent["injected"]}),
            # The binding ID nobody configured, and perhaps alpha named for
            # another destination (its metadata is then not trusted).
            ("requests of binding unknown",
             'sum by (outcome) (morv_extproc_requests_total{binding="unknown"}) > 0', "outcome",
             lambda got: set(got) == {"destination_refused"}
             and 1 <= got["destination_refused"] <= 2),
            ("decisions timed", "morv_extproc_decision_seconds_count", "job", {JOB: total}),
            ("served", "morv_credential_served", "binding",
             {"alpha": 1, "beta": 1, "gamma": 0, "delta": 0}),
            ("versions", "morv_credential_version", "binding",
             {"alpha": 2, "beta": 1, "gamma": 0, "delta": 0}),
            ("deadlines", "morv_credential_deadline_timestamp_seconds", "binding",
             {"alpha": calendar.timegm((2099, 1, 1, 0, 0, 0)), "beta": beta_deadline,
              "gamma": 0, "delta": 0}),
            # Reload results are summed over the bindings: which binding is
            # refused shows in morv_credential_served.
            ("refused bindings not served", "morv_credential_served == 0", "binding",
             lambda got: set(got) == {"gamma", "delta"}),
            ("refusals reloaded",
             'morv_credential_reloads_total{outcome=~"unavailable|expired"} > 0', "outcome",
             lambda got: set(got) == {"unavailable", "expired"}),
            ("reload results without a binding",
             'morv_credential_reloads_total{binding!=""}', "binding", {}),
            ("accepted reloads (alpha's rotation shows in its version)",
             'morv_credential_reloads_total{outcome="accepted"} >= 2', "job",
             lambda got: set(got) == {JOB}),
            ("reload passes", "morv_credential_reload_passes_total >= 2", "job",
             lambda got: set(got) == {JOB}),
            ("build info", "morv_build_info", "job", {JOB: 1}),
        ]
        for what, expr, label, want in checks:
            def matches():
                got = prom.by(expr, label)
                return (want(got) if callable(want) else got == want), got
            print(f"ok: {what}: {wait_for(what, matches, alive=alive)}")
        if prom.query('morv_extproc_requests_total{binding="nope"}'):
            raise AssertionError("a binding ID nobody configured got series of its own")

        # Every rule of the rules file loads and evaluates without error.
        with open(os.path.join(examples, "morv-auth-processor.rules.yml")) as f:
            names = set(re.findall(r"^\s*- alert: (\w+)", f.read(), re.M))

        def rules_healthy():
            rules = [r for g in prom.api("rules")["groups"] for r in g["rules"]]
            return ({r["name"] for r in rules} == names
                    and all(r["health"] == "ok" for r in rules)), rules
        wait_for("rules loaded and evaluated", rules_healthy, alive=alive)
        print(f"ok: {len(names)} rules loaded and evaluated")

        # The alerts the bindings' states call for, and no others: the
        # refusals by outcome, the bindings by binding.
        want_alerts = {
            ("MorvCredentialReloadRefused", None, "unavailable", "firing"),
            ("MorvCredentialReloadRefused", None, "expired", "firing"),
            ("MorvCredentialDeadlineSoon", "beta", None, "firing"),
            ("MorvCredentialNotServed", "gamma", None, "pending"),
            ("MorvCredentialNotServed", "delta", None, "pending"),
        }

        def alerts():
            got = {(a["labels"]["alertname"], a["labels"].get("binding"),
                    a["labels"].get("outcome"), a["state"])
                   for a in prom.api("alerts")["alerts"]}
            return got == want_alerts, sorted(got, key=str)
        wait_for("alerts", alerts, alive=alive)
        print(f"ok: alerts {sorted(want_alerts, key=str)}")

        # The dashboard on the real series, its variables as Grafana fills
        # them: each variable offers this processor's values; every
        # expression runs and names only families the processor serves; the
        # main panels show data; one binding picked narrows them to it.
        with open(os.path.join(examples, "grafana-dashboard.json")) as f:
            dashboard = json.load(f)
        picked = {"$job": JOB, "$instance": re.escape(metrics).replace("\\", "\\\\"),
                  "$binding": ".*"}
        expressions = dict(dashboard_expressions(dashboard, picked))
        missing = [n for n in ("job", "instance", "binding") if f"variable {n}" not in expressions]
        if missing:
            raise AssertionError(f"dashboard: no label_values() variable {missing}")
        options = {name: set(prom.by(expressions[f"variable {name}"], name))
                   for name in ("job", "instance", "binding")}
        want_options = {"job": {JOB}, "instance": {metrics}, "binding": set(BINDINGS)}
        if options != want_options:
            raise AssertionError(f"dashboard variables offer {options}, want {want_options}")
        served = set(prom.api("label/__name__/values"))
        for place, expr in expressions.items():
            prom.query(expr)
            for name in re.findall(r"\b(?:morv|process)_\w+", expr):
                if name not in served:
                    raise AssertionError(f"dashboard {place}: {name} is not served")
        with open(os.path.join(examples, "morv-auth-processor.rules.yml")) as f:
            for name in set(re.findall(r"\b(?:morv|process)_\w+", f.read())):
                if name not in served:
                    raise AssertionError(f"rules: {name} is not served")

        def panels(variables):
            return {p["title"]: [e for _, e in dashboard_expressions({"panels": [p]}, variables)]
                    for p in dashboard["panels"] if p.get("targets")}
        every = panels(picked)
        # A series begins at its first count, which a rate does not see:
        # one more injection, now that the series is scraped, is the rate.
        request(tool, uds, "alpha", "svc-alpha")
        wait_for("requests panel shows injections",
                 lambda: prom.by(every["Requests by outcome"][0], "outcome").get("injected", 0) > 0,
                 alive=alive)
        for title in ("CPU", "Resident memory", "Descriptors"):
            if not all(prom.query(e) for e in every[title]):
                raise AssertionError(f"panel {title} shows no data")
        to_deadline = prom.by(every["Time to deadline by binding"][0], "binding")
        if set(to_deadline) != {"alpha", "beta"} or not 0 < to_deadline["beta"] <= 1800:
            raise AssertionError(f"time to deadline panel: {to_deadline}")
        beta = panels(dict(picked, **{"$binding": "beta"}))
        for title, exprs in beta.items():
            for expr in exprs:
                shown = {dict(k).get("binding") for k in prom.query(expr)} - {None}
                if shown - {"beta"}:
                    raise AssertionError(f"panel {title} with binding beta shows {shown}")
        if set(prom.by(beta["Served bindings"][0], "binding")) != {"beta"}:
            raise AssertionError("served bindings panel with binding beta: not beta alone")
        print(f"ok: dashboard, {len(every)} panels, variables {options}; "
              f"time to deadline {to_deadline}")
        return 0
    except AssertionError as e:
        print(f"FAIL: {e}\n{run.logs()}")
        return 1
    finally:
        run.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
