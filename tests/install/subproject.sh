#!/usr/bin/env bash
# Configures a host that adds the kit's tree with add_subdirectory, with GoogleTest and Google Benchmark out of
# reach, and checks that the only things it would build for the kit are the library and its platform layer.
# Writes only under one temporary folder in the build tree, removed when the check passes.
#
# Environment: TELVO_SOURCE_DIR, TELVO_BUILD_DIR, CC, CXX.
set -euo pipefail

for var in TELVO_SOURCE_DIR TELVO_BUILD_DIR CC CXX; do
  [ -n "${!var:-}" ] || { echo "subproject check: $var is not set" >&2; exit 2; }
done
work=$(mktemp -d "$TELVO_BUILD_DIR/subproject-check.XXXXXX")
trap 'if [ $? -eq 0 ]; then rm -rf "$work"; else echo "subproject check: its files are in $work" >&2; fi' EXIT

# A REQUIRED find_package of a disabled package is an error, so configuring proves neither is looked for.
cmake -S "$TELVO_SOURCE_DIR/tests/install/subproject" -B "$work/build" -G Ninja \
  -DTELVO_SOURCE_DIR="$TELVO_SOURCE_DIR" -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }

# Every linked output, by target name (Ninja's link rules are named after their target).
built=$(ninja -C "$work/build" -t targets all | sed -nE 's/.*: [A-Z]+_[A-Z_]+_LINKER__(.+)_$/\1/p' | sort -u)
expected=$(printf '%s\n' TelvoAds host telvo_platform)
if [ "$built" != "$expected" ]; then
  echo "subproject check: the host would build:"$'\n'"$built"$'\n'"expected:"$'\n'"$expected" >&2
  exit 1
fi
