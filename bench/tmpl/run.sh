#!/usr/bin/env bash
# Our engine and Jinja2 on the same page and data, same machine, same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/bench.sh
./build-bench/bench/tmpl/bench_tmpl --benchmark_counters_tabular=true
# Debian's interpreter and its python3-jinja2, whatever python3 comes first on the PATH.
/usr/bin/python3 bench/tmpl/jinja_page.py 10000
