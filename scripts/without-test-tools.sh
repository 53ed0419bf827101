#!/bin/sh
# Runs a command where the programs and Python modules of the test-only
# packages cannot be found: in a private mount namespace, each is covered by
# an empty file (or folder) that nothing can run or import. The rest of the
# system is as it is. Fails if one of them can still be found.
#   scripts/without-test-tools.sh COMMAND [ARG...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)

if [ "${METRONOME_HIDING:-}" != yes ]; then
    if [ "$(id -u)" -eq 0 ]; then ns="--mount"; else ns="--map-root-user --mount"; fi
    # shellcheck disable=SC2086
    if ! unshare $ns true 2>/dev/null; then
        echo "without-test-tools: this machine gives no private mount namespace (unshare $ns)" >&2
        exit 1
    fi
    # shellcheck disable=SC2086
    METRONOME_HIDING=yes exec unshare $ns --propagation private "$0" "$@"
fi
unset METRONOME_HIDING

blank=$(mktemp "${TMPDIR:-/tmp}/metronome-hidden.XXXXXX")
empty=$(mktemp -d "${TMPDIR:-/tmp}/metronome-hidden.XXXXXX")
trap 'rm -rf "$blank" "$empty"' EXIT
chmod 000 "$blank" "$empty"

hidden=""
for p in $("$here/setup-deps.sh" --test-only-list); do
    for f in $(dpkg-query -L "$p" 2>/dev/null); do
        case "$f" in
        /usr/bin/* | /usr/sbin/* | /bin/* | /sbin/*)
            [ -f "$f" ] && [ -x "$f" ] || continue
            mount --bind "$blank" "$f"
            hidden="$hidden $f"
            ;;
        /usr/lib/python3/dist-packages/*)
            # A package's own top folder, not the ones below it.
            rest=${f#/usr/lib/python3/dist-packages/}
            case "$rest" in */*) continue ;; esac
            [ -d "$f" ] || continue
            mount --bind "$empty" "$f"
            hidden="$hidden $f"
            ;;
        esac
    done
done

for f in $hidden; do
    if [ -x "$f" ] && [ ! -d "$f" ] || [ -d "$f" ] && [ -n "$(ls -A "$f" 2>/dev/null)" ]; then
        echo "without-test-tools: $f can still be found" >&2
        exit 1
    fi
done
command -v desktop-file-validate >/dev/null 2>&1 && {
    echo "without-test-tools: desktop-file-validate can still be found" >&2
    exit 1
}
echo "without-test-tools: hidden$(echo "$hidden" | wc -w | sed 's/^/ /') programs and modules of the test-only packages" >&2
"$@"
