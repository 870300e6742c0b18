#!/usr/bin/env bash
# The lanes of tools/latest.sh inside the Debian root, once per interpreter; each interpreter's
# venvs stay under /lane/venvs between runs, shared by its fast, plain, differential and hostile
# lanes.
#
#   latest-inside.sh test|bench|wheels|hostile DIFF_CASES "VERSION..."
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
    step "$version hostile" make --no-print-directory test-hostile PYTHON="python$version" \
        VENV="$venv"
    # The debug interpreter has an extension suffix and a venv of its own, and a build beside.
    if command -v "python$version-dbg" >/dev/null; then
        step "$version debug" make --no-print-directory test PYTHON="python$version-dbg" \
            VENV="${venv}d" BUILD="build/${version}d"
    else
        echo "==== $version debug: skipped, the archive has no python$version-dbg"
    fi
}

# A long hostile search alone; the HOSTILE_ variables the host passed in choose it.
hostile_lanes() {
    local version=$1 venv=/lane/venvs/$1
    step "$version hostile" make --no-print-directory test-hostile PYTHON="python$version" \
        VENV="$venv"
}

bench_lanes() {
    local version=$1 venv=/lane/venvs/$1
    step "$version bench" make --no-print-directory bench PYTHON="python$version" VENV="$venv"
    step "$version bench-rows" make --no-print-directory bench-rows PYTHON="python$version" VENV="$venv"
    step "$version bench-instructions" make --no-print-directory bench-instructions \
        PYTHON="python$version" VENV="$venv"
}

# The root's toolchain builds them: the extension asks the C library for nothing newer than
# GLIBC_2.2.5 whatever the glibc it is built on, so the tag auditwheel names is that of the
# wheels built on the host, and the lane fails should that ever change.
WHEEL_PLATFORM=manylinux1_x86_64.manylinux_2_5_x86_64
wheel_lanes() {
    local version=$1 venv=/lane/venvs/$1 tag
    tag=cp${version/./}
    if grep -qx "$version" .python-version; then
        echo "==== $version wheel: skipped, the host's make wheels builds it"
        return
    fi
    step "$version wheel" make --no-print-directory wheel PYTHON="python$version" VENV="$venv" \
        WHEEL_TOOLS=/lane/venvs/wheels WHEEL_TOOLS_PYTHON="python${versions%% *}" \
        WHEELHOUSE=/lane/wheelhouse
    if ! ls /lane/wheelhouse/proc_conf-*-"$tag-$tag-$WHEEL_PLATFORM".whl >/dev/null 2>&1; then
        echo "==== $version wheel: no $tag wheel tagged $WHEEL_PLATFORM" >&2
        failed+=("$version wheel tag")
    fi
}

echo "latest: interpreters of this run:"
for version in $versions; do describe "python$version" "python$version-dbg"; done
for version in $versions; do
    case $lane in
        test) test_lanes "$version" ;;
        bench) bench_lanes "$version" ;;
        wheels) wheel_lanes "$version" ;;
        hostile) hostile_lanes "$version" ;;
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
