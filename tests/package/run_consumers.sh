#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, checks the installed
# package, then builds a C consumer through pkg-config and a C++ consumer
# through find_package(opm) and runs both against a simulated unit.
#
#   run_consumers.sh BUILD_DIR SIM_HOST CMAKE C_COMPILER
set -euo pipefail

build_dir=$1
sim_host=$2
cmake=$3
cc=$4
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix=$work/prefix
"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log"; fail "cmake --install"; }

# What the package holds.
library=$(find "$prefix" -name 'libopm.so' | head -n 1)
[ -n "$library" ] || fail "no libopm.so installed"
libdir=$(dirname "$library")
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libopm.so.0 ] || fail "SONAME is '$soname'"
[ -e "$libdir/$soname" ] || fail "$soname not installed"
for header in opm.h PowerMonitor.h FailureKind.h opm_export.h; do
    [ -f "$prefix/include/opm/$header" ] || fail "header opm/$header not installed"
done
config_dir=$libdir/cmake/opm
for file in opmConfig.cmake opmConfigVersion.cmake opmTargets.cmake; do
    [ -f "$config_dir/$file" ] || fail "$file not installed"
done
pc_dir=$libdir/pkgconfig
[ -f "$pc_dir/opm.pc" ] || fail "opm.pc not installed"
# Consumers need neither Boost nor its headers: no interface property or
# package search names it, nor do the .pc file and the headers. (The private
# link of libopm.so may leave a hint for the linker's search of its own
# dependencies; that asks nothing of a consumer.)
if grep -iE 'INTERFACE_[A-Z_]+ .*boost|^[^#]*(find_dependency|find_package)' "$config_dir"/*.cmake ||
    grep -il boost "$pc_dir/opm.pc" "$prefix"/include/opm/*.h; then
    fail "the installed package asks consumers for Boost"
fi

# The simulated unit, in a process of its own: its first line is the port
# (waited for up to 30 s, as a loaded machine may be slow to start it).
"$sim_host" >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 600); do
    [ -s "$work/sim.out" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
done
port=$(head -n 1 "$work/sim.out")
[ -n "$port" ] || fail "the simulated unit gave no port"

# C, through pkg-config.
flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs opm) || fail "pkg-config opm"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror -o "$work/c_consumer" "$here/consumer.c" $flags ||
    fail "the C consumer does not build"
LD_LIBRARY_PATH=$libdir "$work/c_consumer" "$port" || fail "the C consumer"

# C++, through find_package(opm).
"$cmake" -S "$here/cmake_consumer" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_Boost=TRUE >"$work/cxx.log" 2>&1 ||
    { cat "$work/cxx.log"; fail "the CMake consumer does not configure"; }
"$cmake" --build "$work/cxx" >>"$work/cxx.log" 2>&1 ||
    { cat "$work/cxx.log"; fail "the CMake consumer does not build"; }
"$work/cxx/consumer" "$port" || fail "the CMake consumer"

echo "both consumers pass"
