#!/usr/bin/env bash
# `make test-latest`: the suite, the differential and hostile lanes and the debug interpreter on
# the latest CPython releases, in a Debian unstable root laid out once under .cache/latest.
#
#   tools/latest.sh [test|bench|wheels|hostile]    test by default; wheels land in wheelhouse/
#
# LATEST_VERSIONS names the candidate interpreters; those the archive lacks are skipped and said
# so. LATEST_ONLY runs a few of those the root holds. The HOSTILE_ variables of the hostile lane
# (make test-hostile) pass into the root. LATEST_TIMEOUT bounds the work inside the
# root, LATEST_DIFF_CASES sets the differential lane's cases, LATEST_CACHE holds the root.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
CACHE=${LATEST_CACHE:-$REPO/.cache/latest}
ROOT=$CACHE/root
# Everything of the lane inside the root: the copied tree, venvs kept between runs, the CA bundle.
LANE=/lane
CANDIDATES=${LATEST_VERSIONS:-3.13 3.14 3.15 3.16}
TIMEOUT=${LATEST_TIMEOUT:-2700}
DIFF_CASES=${LATEST_DIFF_CASES:-2000}
# valgrind counts the benchmark's instructions there (make bench-latest).
TOOLS="g++ make git ca-certificates valgrind"

say() { echo "latest: $*"; }

have_debootstrap() {
    command -v debootstrap >/dev/null || (apt-get -o DPkg::Lock::Timeout=600 update &&
        apt-get -o DPkg::Lock::Timeout=600 install -y debootstrap)
}

# ---- The root -----------------------------------------------------------------------------------

candidate_packages() {
    local version
    for version in $CANDIDATES; do
        echo "python$version-dev python$version-venv python$version-dbg"
    done
}

# debootstrap refuses the whole list when one package is missing and names those it lacks, before
# it downloads anything; they are dropped (a version without -dev or -venv goes whole) and the
# list tried once more.
lay_out_root() {
    local wanted missing version output
    wanted="$(candidate_packages) $TOOLS"
    rm -rf "$ROOT.new"
    for attempt in 1 2; do
        say "laying out a Debian unstable root in $ROOT (a download of some 500 MB)"
        if output=$(debootstrap --variant=minbase --include="$(echo $wanted | tr ' ' ,)" \
                unstable "$ROOT.new" 2>&1); then
            break
        fi
        missing=$(sed -n 's/^E: Couldn.t find these debs: //p' <<<"$output")
        if [ -z "$missing" ] || [ "$attempt" = 2 ]; then
            echo "$output" | tail -20 >&2
            return 1
        fi
        for version in $CANDIDATES; do
            if grep -qwF -e "python$version-dev" -e "python$version-venv" <<<"$missing"; then
                missing="$missing python$version-dev python$version-venv python$version-dbg"
            fi
        done
        say "the archive lacks: $(echo $missing | tr ' ' '\n' | sort -u | tr '\n' ' ')"
        wanted=$(for package in $wanted; do grep -qwF -- "$package" <<<"$missing" || echo "$package"; done)
        rm -rf "$ROOT.new"
    done
    # The downloaded packages, installed now, would only take room.
    rm -f "$ROOT.new"/var/cache/apt/archives/*.deb
    root_key >"$ROOT.new/.lane-candidates"
    mv "$ROOT.new" "$ROOT"
}

# What a root is laid out for: one laid out for other interpreters or tools is laid out again.
root_key() { echo "$CANDIDATES; $TOOLS"; }

ensure_root() {
    if [ -d "$ROOT" ] && [ "$(cat "$ROOT/.lane-candidates" 2>/dev/null)" = "$(root_key)" ]; then
        say "reusing the root in $ROOT"
        return
    fi
    have_debootstrap
    rm -rf "$ROOT"
    mkdir -p "$CACHE"
    lay_out_root
}

# The interpreters the root holds, from 3.13 on; the debug one beside each where it exists.
root_versions() {
    local version
    for version in $CANDIDATES; do
        [ -x "$ROOT/usr/bin/python$version" ] && [ -d "$ROOT/usr/lib/python$version/venv" ] &&
            echo "$version"
    done
    return 0
}

# ---- The tree inside the root -------------------------------------------------------------------

# A copy of the checkout's files as they are now, committed once in a repository of its own (the
# archive tests read its commit), so that no build directory or venv passes between host and root.
copy_tree() {
    local tree=$ROOT$LANE/repo
    rm -rf "$tree"
    mkdir -p "$tree"
    git ls-files -z --cached --others --exclude-standard |
        tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$tree"
    git -C "$tree" init -q
    git -C "$tree" add -A
    GIT_AUTHOR_NAME=lane GIT_AUTHOR_EMAIL=lane@localhost GIT_COMMITTER_NAME=lane \
        GIT_COMMITTER_EMAIL=lane@localhost git -C "$tree" commit -q -m "tree under test"
}

# pip inside the root trusts what the host's trusts.
copy_certificates() {
    local bundle
    bundle=${SSL_CERT_FILE:-$(python3 -c 'import ssl; print(ssl.get_default_verify_paths().cafile or "")')}
    [ -f "$bundle" ] || bundle=/etc/ssl/certs/ca-certificates.crt
    mkdir -p "$ROOT$LANE"
    cp "$bundle" "$ROOT$LANE/host-ca.pem"
}

# ---- Inside -------------------------------------------------------------------------------------

# The hostile lane's settings given on the host, as NAME=value words for env; the values are
# numbers and seeds, quoted all the same.
hostile_variables() {
    local name
    for name in HOSTILE_PROGRAMS HOSTILE_SEED HOSTILE_JOBS HOSTILE_SHRINK HOSTILE_SECONDS; do
        [ -n "${!name:-}" ] && printf '%s=%q ' "$name" "${!name}"
    done
    return 0
}

# Runs the lane script in the root in a mount namespace of its own: /proc and /dev vanish with it
# whatever ends it, and the timeout ends everything in it. timeout leads a process group of its
# own, so a signal that ends this script is passed on to it (it passes it on in turn).
run_inside() {
    local inside
    timeout --signal=TERM --kill-after=30 "$TIMEOUT" \
        unshare --mount --fork --kill-child --propagation private -- bash -c '
            set -e
            mount -t proc proc "$1/proc"
            mount --rbind /dev "$1/dev"
            shift
            exec chroot "$0" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
                PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
                SSL_CERT_FILE='"$LANE"'/host-ca.pem PIP_CERT='"$LANE"'/host-ca.pem \
                PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_DEFAULT_TIMEOUT=180 PIP_NO_CACHE_DIR=1 \
                '"$(hostile_variables)"' bash "$@"' "$ROOT" "$ROOT" "$LANE/repo/tools/latest-inside.sh" "$@" &
    inside=$!
    trap 'kill -TERM "$inside" 2>/dev/null; wait "$inside"; exit 143' TERM INT
    local status=0
    wait "$inside" || status=$?
    trap - TERM INT
    return "$status"
}

main() {
    local versions started=$SECONDS status=0
    ensure_root
    versions=$(root_versions)
    [ -n "$versions" ] || { say "the root holds no interpreter of: $CANDIDATES" >&2; exit 1; }
    for version in $CANDIDATES; do
        grep -qx "$version" <<<"$versions" || say "skipped $version: the archive has no python$version-dev"
    done
    if [ -n "${LATEST_ONLY:-}" ]; then
        versions=$(grep -xF -f <(tr ' ' '\n' <<<"$LATEST_ONLY") <<<"$versions")
    fi
    # The tree, the wheels and the temporaries go however the lane ends; the root and its venvs
    # stay for the next run.
    copy_tree
    copy_certificates
    trap 'rm -rf "$ROOT$LANE/repo" "$ROOT$LANE/wheelhouse" "$ROOT/tmp/"*' EXIT
    rm -rf "$ROOT$LANE/wheelhouse"
    run_inside "${1:-test}" "$DIFF_CASES" "$(echo $versions)" || status=$?
    if [ "${1:-}" = wheels ] && [ -d "$ROOT$LANE/wheelhouse" ]; then
        mkdir -p wheelhouse
        cp "$ROOT$LANE/wheelhouse/"*.whl wheelhouse/ && say "wheels in wheelhouse/:" &&
            (cd "$ROOT$LANE/wheelhouse" && ls -1 ./*.whl)
        rm -rf "$ROOT$LANE/wheelhouse"
    fi
    [ "$status" = 124 ] && say "timed out after $TIMEOUT s" >&2
    say "took $((SECONDS - started)) s"
    exit "$status"
}

main "$@"
