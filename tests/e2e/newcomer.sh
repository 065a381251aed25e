#!/usr/bin/env bash
# Plays a newcomer: a fresh clone of the repository, then the two commands at the top of its
# README, each of which must end with status 0. Expensive (a whole build and every test), so it
# is not part of ctest; CI runs it on its own.
#
#   tests/e2e/newcomer.sh [REPOSITORY]    default: the repository this script belongs to
#
# The clone takes what is committed: uncommitted work is not in it.
set -euo pipefail
source_repo="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
workdir="$(mktemp -d "${TMPDIR:-/tmp}/dialup-newcomer-XXXXXX")"
trap 'rm -rf "$workdir"' EXIT

git clone --quiet "$source_repo" "$workdir/repo"
cd "$workdir/repo"

# The README's own words, not a copy of them: its first sh block.
mapfile -t commands < <(awk '/^```sh$/ {inside = 1; next} /^```$/ && inside {exit} inside' README.md |
                          sed 's/[[:space:]]*#.*$//' | sed '/^[[:space:]]*$/d')
if [ "${#commands[@]}" -ne 2 ]; then
  echo "newcomer: expected two commands at the top of the README, found ${#commands[@]}" >&2
  exit 1
fi
for command in "${commands[@]}"; do
  echo "newcomer: $command"
  if ! bash -c "$command"; then
    echo "newcomer: '$command' failed" >&2
    exit 1
  fi
done
echo "newcomer: both README commands succeeded"
