#!/usr/bin/env bash
# Runs a command in a fresh network namespace with only loopback up, so that a test can bind the
# worker's fixed ports (443, 80) without clashing with other tests or the machine. Without the
# privileges for that (not root, or no unshare), the command runs as it is.
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
