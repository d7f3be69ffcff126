#!/usr/bin/env bash
# The member's home page (u/index.html with its partials, 20 devices, 10 lists) on the
# callers' path against Jinja2 rendering the same page from the same model with its
# compiled template cached, same machine, same run, CPU time per page. Goal: the model
# built as the route builds it and the page rendered at least 3 times as fast as Jinja2.
# Exits 1 when the goal is missed or the two pages differ.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/load_common.sh home_bench
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
ZELVOH_HOME_DUMP="$work" ./build-bench/bench/pages/home_bench --benchmark_out="$work/ours.json" \
  --benchmark_out_format=json
# Debian's interpreter and its python3-jinja2, whatever python3 comes first on the PATH.
/usr/bin/python3 bench/pages/jinja_home.py "$work" 5000 | tee "$work/jinja.txt"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$work" <<'PY'
import json, re, sys
work = sys.argv[1]
ours = {b["name"]: b["cpu_time"] for b in json.load(open(f"{work}/ours.json"))["benchmarks"]}
text = open(f"{work}/jinja.txt").read()
jinja = float(re.search(r"\(([\d.]+) us/render\)", text).group(1))
ok = "the same page" in text
for name, what, goal in (("BM_HomeRender", "render from a lent model", None),
                         ("BM_HomeModelAndRender", "model built as the route does, and render", 3),
                         ("BM_HomeRoute", "the handler's whole answer", None)):
    ratio = jinja / ours[name]
    met = goal is None or ratio >= goal
    ok = ok and met
    print(f"{what}: {ours[name]:.1f} us vs Jinja2 {jinja:.1f} us: {ratio:.2f}x"
          + (f" (goal >= {goal}x) {'ok' if met else 'MISSED'}" if goal else ""))
sys.exit(0 if ok else 1)
PY
