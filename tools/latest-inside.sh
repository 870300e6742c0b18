#!/usr/bin/env bash
# The lanes of tools/latest.sh inside the Debian root, once per interpreter; each interpreter's
# venvs stay under /lane/venvs between runs, shared by its fast, plain and differential lanes.
#
#   latest-inside.sh test|bench|wheels DIFF_CASES "VERSION..."
set -uo pipefail
lane=$1 cases=$2 versions=$3
cd /lane/repo
failed=()

step() {
    local name=$1
    shift
    echo "==== $name: $*"
    "$@" || failed+=("$name")
}

describe() {
    local python
    for python in "$@"; do
        command -v "$python" >/dev/null &&
            printf '%-16s %s\n' "$python" "$("$python" -c 'import sys; print("Python", sys.version.split()[0], "abiflags=" + repr(sys.abiflags))')"
    done
}

test_lanes() {
    local version=$1 venv=/lane/venvs/$1
    step "$version fast" make --no-print-directory test PYTHON="python$version" VENV="$venv"
    step "$version plain" make --no-print-directory test PYTHON="python$version" VENV="$venv" PLAIN=1
    step "$version differential" make --no-print-directory test-differential \
        PYTHON="python$version" VENV="$venv" DIFF_CASES="$cases"
    # The debug interpreter has an extension suffix and a venv of its own, and a build beside.
    if command -v "python$version-dbg" >/dev/null; then
        step "$version debug" make --no-print-directory test PYTHON="python$version-dbg" \
            VENV="${venv}d" BUILD="build/${version}d"
    else
        echo "==== $version debug: skipped, the archive has no python$version-dbg"
    fi
}

bench_lanes() {
    local version=$1 venv=/lane/venvs/$1
    step "$version bench" make --no-print-directory bench PYTHON="python$version" VENV="$venv"
    step "$version bench-rows" make --no-print-directory bench-rows PYTHON="python$version" VENV="$venv"
}

# The wheels the host built against this root's headers (tools/wheels.py --check-only).
wheel_lanes() {
    local version=$1 venv=/lane/venvs/$1
    step "$version wheel" make --no-print-directory check-wheel PYTHON="python$version" \
        VENV="$venv" WHEELHOUSE=/lane/wheelhouse
}

echo "latest: interpreters of this run:"
for version in $versions; do describe "python$version" "python$version-dbg"; done
for version in $versions; do
    case $lane in
        test) test_lanes "$version" ;;
        bench) bench_lanes "$version" ;;
        wheels) wheel_lanes "$version" ;;
        *) echo "unknown lane $lane" >&2; exit 2 ;;
    esac
done
echo "latest: ran $lane on:"
for version in $versions; do describe "python$version" "python$version-dbg"; done
if [ ${#failed[@]} -gt 0 ]; then
    echo "latest: failed: ${failed[*]}" >&2
    exit 1
fi
echo "latest: every lane passed"
