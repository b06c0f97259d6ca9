#!/bin/sh
# Runs a test program where it may mount a file system of its own (the small-disk tests mount a
# tmpfs): as it is under root; for another user, in a user and mount namespace of its own
# (`unshare -rm`: root in there, the calling user outside, and the mounts seen by nobody else).
# Where neither is possible the program runs as it is and says why it cannot mount (under CI, that
# fails the test).
if [ "$(id -u)" = 0 ]; then exec "$@"; fi
if unshare -rm true 2>/dev/null; then exec unshare -rm "$@"; fi
exec "$@"
