#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Checks first, so a
# second run costs well under a second. Pass "--bench" to add the benchmark peers.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # tests and benchmarks; clang and its runtime build the fuzz targets (libFuzzer);
  # python3 runs the mail tests' SMTP server, which reads messages with its email parser
  libgtest-dev libgmock-dev libbenchmark-dev curl openssl clang libclang-rt-14-dev python3
  # xxhsum tells the file-service tests the hashes a repository index must hold
  xxhash
  # libraries of the stack
  libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libxxhash-dev zlib1g-dev libarchive-dev libre2-dev libfmt-dev libspdlog-dev
  libhowardhinnant-date-dev tzdata libturbojpeg0-dev libpng-dev libstb-dev libqrencode-dev
  libtag1-dev
  # external programs the program runs
  ffmpeg tar zbar-tools
  # the browser check opens the member pages in headless Chromium
  chromium
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx xxhash openssl python3-jinja2 imagemagick)
fi

# One dpkg call for the whole list keeps the already-installed case fast.
installed=$(dpkg -s "${packages[@]}" 2>/dev/null | grep -c '^Status: install ok installed' || true)
[[ "$installed" -eq ${#packages[@]} ]] && exit 0

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed' || missing+=("$p")
done

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
