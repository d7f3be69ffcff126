#!/usr/bin/env bash
# The member's home page (u/index.html with its partials, 20 devices, 10 lists) on the
# callers' path against Jinja2 rendering the same page from the same model with its
# compiled template cached, same machine, same run, CPU time per page, the two alternated
# for some rounds (default 5) on a shared machine. Goal: the model built as the route builds
# it and the page rendered at least 3 times as fast as Jinja2 at the median of the rounds.
# Exits 1 when the goal is missed or the two pages differ.
#   bash bench/pages/home_jinja.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-5}
source bench/load_common.sh home_bench
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  ZELVOH_HOME_DUMP="$work" ./build-bench/bench/pages/home_bench --benchmark_min_time=1 \
    --benchmark_out="$work/ours$round.json" --benchmark_out_format=json >/dev/null 2>"$work/ours.err"
  # Debian's interpreter and its python3-jinja2, whatever python3 comes first on the PATH.
  /usr/bin/python3 bench/pages/jinja_home.py "$work" 3000 > "$work/jinja$round.txt"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
head -1 "$work/jinja1.txt"
/usr/bin/python3 - "$work" "$rounds" <<'PY'
import json, re, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
ok = True
ratios = {}
for r in range(1, rounds + 1):
    ours = {b["name"]: b["cpu_time"] for b in json.load(open(f"{work}/ours{r}.json"))["benchmarks"]}
    text = open(f"{work}/jinja{r}.txt").read()
    ok = ok and "the same page" in text
    jinja = float(re.search(r"\(([\d.]+) us/render\)", text).group(1))
    print(f"round {r}: Jinja2 {jinja:.1f} us; ours " + ", ".join(f"{n[7:]} {t:.1f} us" for n, t in ours.items()))
    for name, t in ours.items():
        ratios.setdefault(name, []).append(jinja / t)
for name, what, goal in (("BM_HomeRender", "render from a lent model", None),
                         ("BM_HomeModelAndRender", "model built as the route does, and render", 3),
                         ("BM_HomeRoute", "the handler's whole answer", None)):
    m = statistics.median(ratios[name])
    met = goal is None or m >= goal
    ok = ok and met
    print(f"{what}: {m:.2f}x Jinja2 at the median ({min(ratios[name]):.2f}-{max(ratios[name]):.2f})"
          + (f" (goal >= {goal}x) {'ok' if met else 'MISSED'}" if goal else ""))
sys.exit(0 if ok else 1)
PY
