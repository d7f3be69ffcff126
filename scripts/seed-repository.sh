#!/usr/bin/env bash
# Copies the files a fresh repository needs (seed/repository: the template files...)
# into the repository given, each only when the repository lacks it. The local helper
# stores every name below the repository root scrambled, so the copies are written
# under the scrambled names it looks for (the substitution of HelperFileSystem).
set -euo pipefail
cd "$(dirname "$0")/.."
repository=${1:?usage: seed-repository.sh <repositoryPath>}

plain='abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.'
scrambled='GzR-cqtSDMAX8jPCpZ1oVNKBbIWg_0kEuwJnf7Q3aelr64Hi25vhy9OsmTLxdFUY.'
declare -A substitute
for ((i = 0; i < ${#plain}; i++)); do substitute[${plain:i:1}]=${scrambled:i:1}; done

scramble() {
  local text=$1 out="" c i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    out+=${substitute[$c]-$c}
  done
  printf '%s' "$out"
}

mkdir -p "$repository"
while IFS= read -r -d '' file; do
  relative=${file#seed/repository/}
  target=$repository
  IFS=/ read -r -a parts <<<"$relative"
  for part in "${parts[@]}"; do target+=/$(scramble "$part"); done
  if [[ ! -e "$target" ]]; then
    mkdir -p "$(dirname "$target")"
    cp "$file" "$target"
  fi
done < <(find seed/repository -type f -print0)
