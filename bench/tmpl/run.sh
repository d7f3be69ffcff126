#!/usr/bin/env bash
# Our engine and Jinja2 on the same pages and data, same machine, same run, in CPU time
# per render. Goals, with the model handed over by the caller (its JSON, or a value
# owning it): the 1,000-row page at least 8 times as fast as Jinja2, the 200-row page
# at least 10 times. Exits 1 when a goal is missed.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ "${SKIP_BUILD:-}" = 1 ] || bash scripts/bench.sh bench_tmpl
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "load before: $(cat /proc/loadavg)"
./build-bench/bench/tmpl/bench_tmpl --benchmark_counters_tabular=true --benchmark_out="$out/ours.json" \
  --benchmark_out_format=json
# Debian's interpreter and its python3-jinja2, whatever python3 comes first on the PATH.
/usr/bin/python3 bench/tmpl/jinja_page.py 10000 200 | tee "$out/jinja200.txt"
/usr/bin/python3 bench/tmpl/jinja_page.py 2000 1000 | tee "$out/jinja1000.txt"
echo "load after: $(cat /proc/loadavg)"
/usr/bin/python3 - "$out" <<'PY'
import json, re, sys
out = sys.argv[1]
ours = {b["name"]: b["cpu_time"] for b in json.load(open(f"{out}/ours.json"))["benchmarks"]}
ok = True
for rows, goal in ((1000, 8), (200, 10)):
    jinja = float(re.search(r"\(([\d.]+) us/render\)", open(f"{out}/jinja{rows}.txt").read()).group(1))
    for model, what in ((0, "borrowed"), (1, "caller's JSON"), (2, "owned value")):
        mine = ours[f"BM_RenderPageModel/rows:{rows}/model:{model}"]
        ratio = jinja / mine
        owned = model != 0
        met = not owned or ratio >= goal
        ok = ok and met
        print(f"{rows} rows, {what}: {mine:.1f} us vs Jinja2 {jinja:.1f} us: {ratio:.1f}x"
              + (f" (goal >= {goal}x) {'ok' if met else 'MISSED'}" if owned else ""))
sys.exit(0 if ok else 1)
PY
