#!/usr/bin/env bash
# Builds in release mode and runs the local helper off-line on port 8972, with its
# configuration folder, repository and deployment settings under ./var (ignored by git).
#   bash scripts/run.sh [-port N] [-repository DIR] [-conf DIR] [other options of the helper]
# The port, repository and configuration folder are read here once and given alike to the
# seed step, the sample tool and the helper.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bash scripts/run.sh [-port N] [-repository DIR] [-conf DIR] [other options of the helper]" >&2
  exit 2
}
port=8972
repository=$PWD/var/repository
conf=$PWD/var/conf
passed=()
# A folder given here is read from where the command was run.
folder() { (cd "$caller" && realpath -m -- "$1"); }
while (($# > 0)); do
  arg=$1
  shift
  name=${arg#-}
  name=${name#-}
  value=""
  has_value=0
  if [[ $arg == -* && $name == *=* ]]; then
    value=${name#*=}
    name=${name%%=*}
    has_value=1
  fi
  case "$arg" in
    -*) ;;
    *)
      echo "run.sh: unexpected argument \"$arg\" (options are written -name value, e.g. -port $arg)" >&2
      usage
      ;;
  esac
  case "$name" in
    port | repository | conf | hosts | proxy | stocks-proxy | x-forwarded-proto | cache-url)
      if ((has_value == 0)); then
        (($# > 0)) || { echo "run.sh: the option -$name needs a value" >&2; usage; }
        value=$1
        shift
      fi
      case "$name" in
        port) port=$value ;;
        repository) repository=$(folder "$value") ;;
        conf) conf=$(folder "$value") ;;
        *) passed+=("-$name=$value") ;;
      esac
      ;;
    # The run command always runs the helper off-line.
    off-line) ;;
    *) passed+=("$arg") ;;
  esac
done
if ! [[ $port =~ ^[0-9]+$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
  echo "run.sh: invalid port \"$port\"" >&2
  usage
fi
port=$((10#$port))
# A helper already answering on the port would share the repository with this one.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "run.sh: port $port is in use (is the helper already running?): stop it first or give another -port" >&2
  exit 1
fi

bash scripts/install-deps.sh
# Compiled in units of eight files as the test command's optimised build is, so that the
# warnings that build is held to are the ones this one would print.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVOH_TESTS=OFF \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
cmake --build build-release -j "${ZELVOH_JOBS:-$(nproc)}"
mkdir -p var
chmod 700 var
# The shared key set is drawn once, on the first run, and kept for the next ones.
if [ ! -f var/settings.json ]; then
  key="$(od -An -N44 -tx1 /dev/urandom | tr -d ' \n')"
  (umask 077 && printf '{"SHARED_DURABLE_CODER": "%s"}\n' "$key" > var/settings.json)
fi
export ZELVOH_SETTINGS="${ZELVOH_SETTINGS:-$PWD/var/settings.json}"
# The seed step: the template files and other files a fresh repository needs, where it
# lacks them; then the sample tool writes the configuration folder's default locales and
# time zones and the repository's default artwork where missing and, into a repository
# without accounts, a small sample estate. Over the sample estate it prints, at every
# start, a fresh sign-in link and the player request. The player's token is kept beside
# the repository it was drawn for (outside the tree the helper serves), so that each
# repository keeps its own; the path printed is absolute.
bash scripts/seed-repository.sh "$repository"
./build-release/app/sample_estate -repository "$repository" -conf "$conf" -token-file "$repository.player-token" \
  -address "http://localhost:$port"
exec ./build-release/app/zelvoh -conf "$conf" -repository "$repository" -port "$port" -off-line "${passed[@]}"
