#!/usr/bin/python3
"""Checks the operator files in examples/ with Prometheus' own tool.

  - promtool check config prometheus.yml (which loads the rules file too);
  - promtool check rules and promtool test rules on the alert rules;
  - grafana-dashboard.json: well-formed, importable with its datasource
    input (every panel and query on ${DS_PROMETHEUS}), panel ids unique and
    panels not overlapping, and every PromQL expression parsing
    (put through a temporary rules file, since promtool has no direct
    PromQL check).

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
DATASOURCE = "${DS_PROMETHEUS}"
# Grafana's own variables and the dashboard's, as Grafana would expand them.
VARIABLES = {"$__rate_interval": "1m", "$__interval": "15s", "$__range": "1h", "$instance": ".*"}


def dashboard_expressions(dashboard):
    """Every PromQL expression of the dashboard as Prometheus gets it, with
    its place (panel title and refId): the panels' targets and the query of
    each label_values() variable."""
    out = []
    for panel in dashboard.get("panels", []):
        for target in panel.get("targets", []):
            out.append((f"{panel['title']}/{target['refId']}", expand(target["expr"])))
    for var in dashboard.get("templating", {}).get("list", []):
        query = var.get("query")
        query = query.get("query", "") if isinstance(query, dict) else query or ""
        m = re.fullmatch(r"label_values\((.*),\s*\w+\)", query)
        if m:
            out.append((f"variable {var['name']}", expand(m.group(1))))
    return out


def expand(expr):
    for name in sorted(VARIABLES, key=len, reverse=True):
        expr = expr.replace(name, VARIABLES[name])
    if "$" in expr:
        raise AssertionError(f"unknown variable in {expr!r}")
    return expr


def check_dashboard(path):
    failures = []
    with open(path) as f:
        dashboard = json.load(f)
    inputs = {i.get("name"): i for i in dashboard.get("__inputs", [])}
    if inputs.get("DS_PROMETHEUS", {}).get("pluginId") != "prometheus":
        failures.append("no DS_PROMETHEUS datasource input of plugin prometheus")
    if not isinstance(dashboard.get("schemaVersion"), int) or not dashboard.get("uid"):
        failures.append("schemaVersion or uid missing")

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


def main(argv):
    examples = argv[1]
    if not os.access(PROMTOOL, os.X_OK):
        print(f"SKIP: {PROMTOOL} is missing (Debian's prometheus package; scripts/bootstrap)")
        return 77
    failures = (promtool("check", "config", "prometheus.yml", cwd=examples)
                + promtool("check", "rules", "morv-auth-processor.rules.yml", cwd=examples)
                + promtool("test", "rules", "morv-auth-processor.rules.test.yml", cwd=examples)
                + check_dashboard(os.path.join(examples, "grafana-dashboard.json")))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
