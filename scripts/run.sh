#!/usr/bin/env bash
# Builds in release mode and runs the local helper off-line on port 8972, with its
# configuration folder, repository and deployment settings under ./var (ignored by git).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVOH_TESTS=OFF >/dev/null
cmake --build build-release -j "${ZELVOH_JOBS:-$(nproc)}"
mkdir -p var
chmod 700 var
# The shared key set is drawn once, on the first run, and kept for the next ones.
if [ ! -f var/settings.json ]; then
  key="$(od -An -N44 -tx1 /dev/urandom | tr -d ' \n')"
  (umask 077 && printf '{"SHARED_DURABLE_CODER": "%s"}\n' "$key" > var/settings.json)
fi
# The template files and other files a fresh repository needs, where it lacks them.
bash scripts/seed-repository.sh ./var/repository
export ZELVOH_SETTINGS="${ZELVOH_SETTINGS:-$PWD/var/settings.json}"
# The printed links name the port the helper will listen on, a "-port" given here included.
port=8972
args=("$@")
for i in "${!args[@]}"; do
  case "${args[$i]}" in
    -port|--port) port="${args[$((i + 1))]:-$port}" ;;
    -port=*|--port=*) port="${args[$i]#*=}" ;;
  esac
done
# A repository without accounts gets a small sample estate to sign in to and play from;
# the tool prints the sign-in link and where the player's token is written.
./build-release/app/sample_estate -repository ./var/repository -conf ./var/conf -token-file ./var/player-token \
  -address "http://localhost:$port"
exec ./build-release/app/zelvoh -conf ./var/conf -repository ./var/repository -port 8972 -off-line "$@"
