#!/usr/bin/python3
"""Checks the operator files in examples/ with Prometheus' own tool.

  - promtool check config prometheus.yml (which loads the rules file too);
  - the rules file is what scripts/rules writes from its template with the
    defaults; promtool check rules and promtool test rules on it;
  - the same rules for another selector (two matchers, job among them),
    written by scripts/rules into a temporary directory: every series
    selector of every rule carries it, and promtool test rules passes on
    the unit tests with their series and labels moved to that selector;
  - every rule's runbook_url is an anchor of a README.md heading;
  - grafana-dashboard.json as Grafana's provisioning loads it: no import
    inputs, a `datasource` variable (type prometheus) on every panel and
    query, `job`, `instance` and `binding` variables that every series
    selector uses (binding on the families that have that label, as the
    README's metrics table lists them, and on no other), panel ids unique, panels not
    overlapping, and every PromQL expression parsing (put through a
    temporary rules file, since promtool has no direct PromQL check).

Usage: examples_check.py EXAMPLES_DIR
Exits 77 (skipped) when promtool is missing: scripts/bootstrap installs it
with Debian's prometheus package.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

PROMTOOL = "/usr/bin/promtool"
RULES = "morv-auth-processor.rules.yml"
RULES_TEST = "morv-auth-processor.rules.test.yml"
DEFAULT_JOB = "morv-auth-processor"
OTHER_LABELS = {"job": "gateway-auth", "cluster": "eu-1"}
DATASOURCE = "${datasource}"
# What Grafana puts in place of its own variables and of the dashboard's
# when every instance and binding is picked.
VARIABLES = {"$__rate_interval": "1m", "$__interval": "15s", "$__range": "1h",
             "$job": DEFAULT_JOB, "$instance": ".*", "$binding": ".*"}
# A series selector: a metric name and its braces.
SELECTOR = re.compile(r"\b([A-Za-z_:][\w:]*)\{([^}]*)\}")


def dashboard_expressions(dashboard, variables=None):
    """Every PromQL expression of the dashboard as Prometheus gets it, with
    its place (panel title and refId, or variable name), the dashboard's
    variables substituted from `variables` (default VARIABLES): the panels'
    targets and the series selector of each label_values() variable."""
    values = dict(VARIABLES, **(variables or {}))
    return [(place, expand(expr, values)) for place, expr in raw_expressions(dashboard)]


def raw_expressions(dashboard):
    out = []
    for panel in dashboard.get("panels", []):
        for target in panel.get("targets", []):
            out.append((f"{panel['title']}/{target['refId']}", target["expr"]))
    for var in dashboard.get("templating", {}).get("list", []):
        query = var.get("query")
        query = query.get("query", "") if isinstance(query, dict) else query or ""
        m = re.fullmatch(r"label_values\((.*),\s*\w+\)", query)
        if m:
            out.append((f"variable {var['name']}", m.group(1)))
    return out


def expand(expr, values):
    for name in sorted(values, key=len, reverse=True):
        expr = expr.replace(name, values[name])
    if "$" in expr:
        raise AssertionError(f"unknown variable in {expr!r}")
    return expr


def binding_families(readme):
    """The metric families the README's table gives a `binding` label."""
    return set(re.findall(r"^\| `(\w+)` \| \w+ \| [^|]*`binding`", readme, re.M))


def heading_anchors(readme):
    """The anchors a Markdown renderer gives the README's headings."""
    anchors = set()
    for title in re.findall(r"^#{1,6} (.+)$", readme, re.M):
        anchors.add(re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-"))
    return anchors


def check_dashboard(path, readme):
    failures = []
    with open(path) as f:
        text = f.read()
    dashboard = json.loads(text)
    if "__inputs" in dashboard or "${DS_" in text:
        failures.append("import inputs (__inputs, ${DS_...}): provisioning does not fill them")
    if not isinstance(dashboard.get("schemaVersion"), int) or not dashboard.get("uid"):
        failures.append("schemaVersion or uid missing")
    if dashboard.get("id") is not None:
        failures.append("a fixed id: provisioning gives the dashboard its own")

    variables = {v.get("name"): v for v in dashboard.get("templating", {}).get("list", [])}
    ds = variables.get("datasource", {})
    if ds.get("type") != "datasource" or ds.get("query") != "prometheus":
        failures.append("no datasource variable of type prometheus")
    for name in ("job", "instance", "binding"):
        var = variables.get(name, {})
        if var.get("type") != "query" or (var.get("datasource") or {}).get("uid") != DATASOURCE:
            failures.append(f"no query variable {name} on {DATASOURCE}")

    ids, cells = set(), {}
    for panel in dashboard.get("panels", []):
        title = panel.get("title", "?")
        if panel.get("id") in ids:
            failures.append(f"panel id {panel.get('id')} repeated ({title})")
        ids.add(panel.get("id"))
        g = panel.get("gridPos", {})
        if g.get("x", 0) + g.get("w", 0) > 24 or g.get("w", 0) <= 0 or g.get("h", 0) <= 0:
            failures.append(f"panel {title}: gridPos {g} outside the 24-column grid")
        for x in range(g.get("x", 0), g.get("x", 0) + g.get("w", 0)):
            for y in range(g.get("y", 0), g.get("y", 0) + g.get("h", 0)):
                if (x, y) in cells:
                    failures.append(f"panel {title} overlaps {cells[(x, y)]}")
                    break
                cells[(x, y)] = title
            else:
                continue
            break
        if panel.get("type") == "row":
            continue
        sources = [panel.get("datasource")] + [t.get("datasource") for t in panel.get("targets", [])]
        if any((s or {}).get("uid") != DATASOURCE for s in sources):
            failures.append(f"panel {title}: a datasource other than {DATASOURCE}")
        if not panel.get("targets") or any(not t.get("expr") for t in panel["targets"]):
            failures.append(f"panel {title}: a query without an expression")

    # Every selector narrowed by the variables: job everywhere but in the
    # job variable's own query, instance but in the instance variable's, and
    # binding on the families that have it (not in the binding variable's).
    per_binding = binding_families(readme)
    if not per_binding:
        failures.append("README: no metric family with a binding label in the table")
    for place, expr in raw_expressions(dashboard):
        for name, matchers in SELECTOR.findall(expr):
            want = [m for m, var in (('job="$job"', "job"), ('instance=~"$instance"', "instance"),
                                     ('binding=~"$binding"', "binding"))
                    if place != f"variable {var}" and (var != "binding" or name in per_binding)]
            missing = [m for m in want if m not in matchers.split(",")]
            if missing:
                failures.append(f"dashboard {place}: {name} without {', '.join(missing)}")
            # A binding picked would select nothing of a family without it.
            if name not in per_binding and "binding" in re.findall(r"(\w+)\s*[=!]", matchers):
                failures.append(f"dashboard {place}: {name} has no binding label")
        if place != "variable job" and re.search(r"\b(?:morv|process)_\w+(?![\w{])", expr):
            failures.append(f"dashboard {place}: a selector without the variables: {expr}")

    expressions = dashboard_expressions(dashboard)
    # One recording rule per expression: promtool check rules parses each.
    tmp = tempfile.mkdtemp(prefix="morv-dashboard-")
    try:
        rules = os.path.join(tmp, "dashboard.rules.yml")
        with open(rules, "w") as f:
            # JSON is YAML: the expressions need no quoting of their own.
            json.dump({"groups": [{"name": "dashboard", "rules": [
                {"record": f"dashboard:expression_{i}", "expr": e}
                for i, (_, e) in enumerate(expressions)]}]}, f)
        r = subprocess.run([PROMTOOL, "check", "rules", rules], capture_output=True, text=True)
        if r.returncode != 0:
            listing = "\n".join(f"  expression_{i} ({place}): {e}"
                                for i, (place, e) in enumerate(expressions))
            failures.append(f"an expression does not parse:\n{r.stdout}{r.stderr}{listing}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"dashboard: {len(dashboard.get('panels', []))} panels, {len(expressions)} expressions")
    return failures


def promtool(*args, cwd):
    r = subprocess.run([PROMTOOL, *args], capture_output=True, text=True, cwd=cwd)
    print(f"promtool {' '.join(args)}: exit {r.returncode}")
    return [] if r.returncode == 0 else [f"promtool {' '.join(args)}:\n{r.stdout}{r.stderr}"]


def generate_rules(generator, *args):
    r = subprocess.run([generator, *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError(f"scripts/rules {' '.join(args)}: {r.stderr}")
    return r.stdout


def rule_expressions(rules_text):
    return re.findall(r"^\s*expr: (.*)$", rules_text, re.M)


def check_runbooks(rules_text, readme):
    failures = []
    anchors = heading_anchors(readme)
    alerts = re.findall(r"^\s*- alert: (\w+)$", rules_text, re.M)
    urls = re.findall(r'^\s*runbook_url: "([^"]*)"$', rules_text, re.M)
    if len(urls) != len(alerts):
        failures.append(f"{len(alerts)} alerts, {len(urls)} runbook_url annotations")
    for url in urls:
        page, _, anchor = url.partition("#")
        if not page.endswith("/README.md") or anchor not in anchors:
            failures.append(f"runbook_url {url}: no such README heading")
    return failures


def check_other_selector(generator, examples):
    """The rules written for another selector, tested by the unit tests
    with their series and expected labels moved to it."""
    selector = ",".join(f'{k}="{v}"' for k, v in OTHER_LABELS.items())
    rules_text = generate_rules(generator, "--selector", selector)
    failures = []
    for expr in rule_expressions(rules_text):
        for name, matchers in SELECTOR.findall(expr):
            if not matchers.startswith(selector):
                failures.append(f"rules for {selector}: {name}{{{matchers}}} in {expr}")
        if re.search(r"\b(?:morv_\w+|process_\w+|up)(?![\w{])", expr):
            failures.append(f"rules for {selector}: a series without the selector in {expr}")
    if DEFAULT_JOB + '"' in rules_text:
        failures.append(f"rules for {selector}: job {DEFAULT_JOB} left")

    with open(os.path.join(examples, RULES_TEST)) as f:
        tests = f.read()
    tests = tests.replace(f'job="{DEFAULT_JOB}"', selector)
    tests = re.sub(rf"^(\s*)job: {DEFAULT_JOB}$",
                   lambda m: "\n".join(f"{m.group(1)}{k}: {v}" for k, v in OTHER_LABELS.items()),
                   tests, flags=re.M)
    tmp = tempfile.mkdtemp(prefix="morv-rules-")
    try:
        for name, text in ((RULES, rules_text), (RULES_TEST, tests)):
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
        print(f"rules for {selector}:")
        failures += promtool("check", "rules", RULES, cwd=tmp)
        failures += promtool("test", "rules", RULES_TEST, cwd=tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return failures


def main(argv):
    examples = os.path.abspath(argv[1])
    source = os.path.dirname(examples)
    generator = os.path.join(source, "scripts", "rules")
    if not os.access(PROMTOOL, os.X_OK):
        print(f"SKIP: {PROMTOOL} is missing (Debian's prometheus package; scripts/bootstrap)")
        return 77
    with open(os.path.join(source, "README.md")) as f:
        readme = f.read()
    with open(os.path.join(examples, RULES)) as f:
        rules_text = f.read()
    failures = []
    if generate_rules(generator) != rules_text:
        failures.append(f"{RULES} is not what scripts/rules writes: run "
                        f"scripts/rules > examples/{RULES}")
    failures += (promtool("check", "config", "prometheus.yml", cwd=examples)
                 + promtool("check", "rules", RULES, cwd=examples)
                 + promtool("test", "rules", RULES_TEST, cwd=examples)
                 + check_runbooks(rules_text, readme)
                 + check_other_selector(generator, examples)
                 + check_dashboard(os.path.join(examples, "grafana-dashboard.json"), readme))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
