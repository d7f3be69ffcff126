#!/usr/bin/env bash
# Opens the member pages in headless Chromium (the BrowserCheck cases of test_pages).
# Skips, saying so, when Chromium is not installed. Usage: browser_check.sh <test_pages>
set -euo pipefail
chromium="$(command -v chromium || true)"
if [[ -z "$chromium" ]]; then
  echo "browser check skipped: chromium is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
ZELVOH_CHROMIUM="$chromium" exec "$1" --gtest_filter='BrowserCheck.*:HelperFormsCheck.*'
