#!/bin/sh
# Runs a test program where it may mount a file system of its own (the small-disk tests mount a
# tmpfs) and switch to another user (the bridge's tests connect as the user nobody): as it is under
# root; for another user, as root of a user and mount namespace of its own, the calling user
# outside. With the user's subordinate ids (/etc/subuid and /etc/subgid, and newuidmap from the
# package uidmap) the namespace holds users 1-65535 too; without them `unshare -rm` still gives the
# mounts. Where neither is possible the program runs as it is and says what it cannot do (under
# CI, that fails the test).
if [ "$(id -u)" = 0 ]; then exec "$@"; fi
# The first range of subordinate ids of the user (by name or by number), when it holds 65535 ids.
range() {
  awk -F: -v name="$(id -un)" -v uid="$(id -u)" '($1 == name || $1 == uid) && $3 >= 65535 { print $2; exit }' "$1" 2>/dev/null
}
uids=$(range /etc/subuid)
gids=$(range /etc/subgid)
if [ -n "$uids" ] && [ -n "$gids" ] && command -v newuidmap >/dev/null 2>&1 &&
   unshare --map-user=0 --map-group=0 --map-users="$uids,1,65535" --map-groups="$gids,1,65535" --mount true 2>/dev/null; then
  exec unshare --map-user=0 --map-group=0 --map-users="$uids,1,65535" --map-groups="$gids,1,65535" --mount "$@"
fi
if unshare -rm true 2>/dev/null; then exec unshare -rm "$@"; fi
exec "$@"
