#!/usr/bin/env bash
# The memory of batch runs, each case in a process of its own (bench_batch_memory):
# 1,000 and 4,000 lines creating sites in one group (goal: the 4,000-line run peaks at
# no more than 5 times the 1,000-line run), and a 31 MiB file of placeholder rows (goal:
# a peak under 256 MiB). Exits 1 when a goal is missed.
#   bash bench/authorities/batch_memory.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/load_common.sh bench_batch_memory
program=build-bench/bench/authorities/bench_batch_memory
peak() { sed -n 's/.*peak \([0-9.]*\) MiB.*/\1/p' <<<"$1"; }
small=$("$program" lines 1000); echo "$small"
large=$("$program" lines 4000); echo "$large"
flood=$("$program" placeholders 31); echo "$flood"
missed=0
ratio=$(python3 -c "print(round($(peak "$large") / $(peak "$small"), 2))")
echo "4,000 lines over 1,000 lines: ${ratio}x (goal: at most 5x)"
python3 -c "import sys; sys.exit(0 if $ratio <= 5 else 1)" || missed=1
echo "31 MiB of placeholders: $(peak "$flood") MiB (goal: under 256 MiB)"
python3 -c "import sys; sys.exit(0 if $(peak "$flood") < 256 else 1)" || missed=1
exit "$missed"
