#!/usr/bin/env bash
# Installs the kit into a temporary prefix and builds hosts outside the tree against it, once through
# find_package and once through pkg-config: the README's small host and its C twin examples/hello-c (compiled,
# never run: they ask the production ad service), a small C++ program and the C host of tests/c, which are run
# (they reach no network). Writes only under one temporary folder in the build tree, removed when the check passes;
# the manifest cmake --install writes into the build folder is moved there too, and one left by an earlier install
# is put back, so nothing in the build folder names files the check removes.
#
# Environment: TELVO_SOURCE_DIR, TELVO_BUILD_DIR, TELVO_LIBDIR and TELVO_INCLUDEDIR (relative install folders),
# TELVO_SONAME (the library's), TELVO_THREAD_CHECKS (on|off: whether the library was built with them), CC, CXX,
# TELVO_HOST_FLAGS (compile and link flags every host needs, e.g. the kit's sanitizer), TELVO_INTERNAL_HEADERS (the
# headers left out of the install, paths under TelvoAds/, separated by blanks).
set -euo pipefail

for var in TELVO_SOURCE_DIR TELVO_BUILD_DIR TELVO_LIBDIR TELVO_INCLUDEDIR TELVO_SONAME TELVO_THREAD_CHECKS CC CXX; do
  [ -n "${!var:-}" ] || { echo "install check: $var is not set" >&2; exit 2; }
done
src=$TELVO_SOURCE_DIR
here=$src/tests/install
host_flags=${TELVO_HOST_FLAGS:-}

work=$(mktemp -d "$TELVO_BUILD_DIR/install-check.XXXXXX")
prefix=$work/prefix
manifest=$TELVO_BUILD_DIR/install_manifest.txt
finish() {
  local status=$?
  [ ! -e "$manifest" ] || mv -f "$manifest" "$work/install_manifest.txt"
  [ ! -e "$work/install_manifest.before.txt" ] || mv -f "$work/install_manifest.before.txt" "$manifest"
  if [ "$status" -eq 0 ]; then rm -rf "$work"; else echo "install check: its files are in $work" >&2; fi
}
trap finish EXIT
[ ! -e "$manifest" ] || mv -f "$manifest" "$work/install_manifest.before.txt"
fail() {
  echo "install check: $*" >&2
  exit 1
}
# Runs a command with its output in a log, shown only when it fails.
logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

logged "$work/install.log" cmake --install "$TELVO_BUILD_DIR" --prefix "$prefix"

# The prefix holds the library, its headers and the two package descriptions, nothing else (no test, sandbox or
# benchmark file, no certificate or key), and no header leans on libcurl or OpenSSL, which stay behind the library.
allowed="^($TELVO_INCLUDEDIR/TelvoAds/([A-Za-z0-9]+/)*[A-Za-z0-9_]+\.h"
allowed+="|$TELVO_LIBDIR/libTelvoAds\.so(\.[0-9]+)*"
allowed+="|$TELVO_LIBDIR/cmake/TelvoAds/TelvoAds(Config|ConfigVersion|Targets|Targets-[a-z]+)\.cmake"
allowed+="|$TELVO_LIBDIR/pkgconfig/telvo-ads\.pc)$"
unexpected=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | grep -Ev "$allowed" || true)
[ -z "$unexpected" ] || fail "installed beyond the kit:"$'\n'"$unexpected"
# The internal headers stay out; a listed one that the tree no longer has would leave its successor unlisted.
for header in ${TELVO_INTERNAL_HEADERS:-}; do
  [ -f "$src/TelvoAds/$header" ] || fail "TELVO_INTERNAL_HEADERS names $header, which TelvoAds/ does not have"
  [ ! -e "$prefix/$TELVO_INCLUDEDIR/TelvoAds/$header" ] || fail "installed an internal header: TelvoAds/$header"
done
leaning=$(grep -rlE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](curl|openssl)/' "$prefix/$TELVO_INCLUDEDIR" || true)
[ -z "$leaning" ] || fail "installed headers include libcurl or OpenSSL:"$'\n'"$leaning"

# find_package: a C++ project and a C-only one. Their own configuration is not Debug: the headers' thread checks
# must follow the installed library, not the host.
configure() {
  logged "$work/$2.configure.log" cmake -S "$1" -B "$work/$2" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DTELVO_SOURCE_DIR="$src" \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_C_FLAGS="$host_flags" -DCMAKE_CXX_FLAGS="$host_flags" -DCMAKE_EXE_LINKER_FLAGS="$host_flags"
  logged "$work/$2.build.log" cmake --build "$work/$2"
}
configure "$here/host" find-package &
cxx_job=$!
configure "$here/c-host" find-package-c &
c_job=$!

# pkg-config: straight compiler calls, as a Makefile would make them.
pc_build() {
  export PKG_CONFIG_PATH="$prefix/$TELVO_LIBDIR/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
  local cflags libs rpath out=$work/pkg-config pids=() pid
  cflags=$(pkg-config --cflags telvo-ads) || fail "pkg-config --cflags telvo-ads failed"
  libs=$(pkg-config --libs telvo-ads) || fail "pkg-config --libs telvo-ads failed"
  rpath=-Wl,-rpath,$(pkg-config --variable=libdir telvo-ads)
  mkdir -p "$out"
  # The flags are lists of words, left unquoted on purpose.
  logged "$out/hello.log" "$CXX" -std=c++20 $host_flags $cflags "$src/examples/hello/main.cpp" -o "$out/hello" $libs &
  pids+=($!)
  # The C twin as the README builds it, held to the warnings the kit's own code is held to.
  logged "$out/hello-c.log" "$CC" -Wall -Wextra -Wpedantic -Werror $host_flags $cflags "$src/examples/hello-c/main.c" \
    -o "$out/hello-c" $libs &
  pids+=($!)
  logged "$out/kit-facts.log" "$CXX" -std=c++20 $host_flags $cflags "$here/host/kit_facts.cpp" -o "$out/kit-facts" \
    $libs "$rpath" &
  pids+=($!)
  logged "$out/c-host.log" "$CC" $host_flags $cflags -I"$src/tests/c" "$here/c-host/main.c" \
    "$src/tests/c/telvo_ads_c_test.c" -o "$out/c-host" $libs "$rpath" &
  pids+=($!)
  for pid in "${pids[@]}"; do
    wait "$pid" || fail "a host did not build with pkg-config"
  done
}
pc_build
wait "$cxx_job" || fail "the find_package C++ host did not build"
wait "$c_job" || fail "the find_package C host did not build"

# The programs start against the installed library, under its SONAME, and say what they were built with.
expect() {
  local program=$1 expected=$2 got
  readelf -d "$program" | grep -F "(NEEDED)" | grep -F "[$TELVO_SONAME]" >/dev/null ||
    fail "$program does not need $TELVO_SONAME"
  got=$("$program") || fail "$program failed"
  [ "$got" = "$expected" ] || fail "$program printed:"$'\n'"$got"$'\n'"expected:"$'\n'"$expected"
}
facts="production: false"$'\n'"code: ERROR_CODE_AD_NO_FILL"$'\n'"thread checks: $TELVO_THREAD_CHECKS"
codes="code: ERROR_CODE_INVALID_UNIT"$'\n'"metric: AD_CLICK"
expect "$work/find-package/kit-facts" "$facts"
expect "$work/find-package-c/c-host" "$codes"
expect "$work/pkg-config/kit-facts" "$facts"
expect "$work/pkg-config/c-host" "$codes"
