#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a dynamically linked tcptable under valgrind's memcheck on its main
# paths, success and failure: any memory error or leak that matters fails.
# (A static binary cannot be checked: valgrind cannot follow the C
# library's static start-up.) Usage: valgrind.sh BINARY DESCRIBE, where
# DESCRIBE is the helper that says what a report must say (oracle/describe.cpp).
set -u
binary=$1
describe=$2
if ! command -v valgrind >/dev/null; then
  echo "[valgrind] valgrind is not installed (Debian: valgrind), so memcheck cannot run"
  exit 77
fi
failed=0
memcheck=(valgrind -q --error-exitcode=99 --leak-check=full
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect)

expect() { # what, wanted status, first line of standard error or "", command...
  local what=$1 wanted=$2 line=$3
  shift 3
  local err status
  err=$("$@" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne "$wanted" ] || [ "$(head -n 1 <<<"$err")" != "$line" ]; then
    printf 'FAILED: %s: status %s, standard error:\n%s\n' "$what" "$status" "$err"
    failed=1
  else
    echo "ok: $what"
  fi
}

expect "the real table is copied" 0 "" "${memcheck[@]}" "$binary"
expect "a failed write is reported" 2 "panic: write /dev/stdout: no space left on device" \
  sh -c 'exec "$@" >/dev/full' _ "${memcheck[@]}" "$binary"
# valgrind runs the program in its own process, so an empty net directory
# mounted for that process, in a mount namespace of its own, hides the
# table from it. The helper, hidden from it the same way, says what the
# report must then say. Root makes the namespace; another user first needs
# a user namespace to own it. /proc is made private rather than the whole
# tree, which in a chroot is not a mount of its own.
owner=()
if [ "$(id -u)" -ne 0 ]; then
  owner=(--user --map-root-user)
  if ! refused=$(unshare "${owner[@]}" true 2>&1); then
    if ! mountpoint -q /; then
      refused="the tests run in a chroot (its / is not a mount point), where the kernel allows no process a user namespace ($refused)"
    fi
    echo "[user-namespace] a missing table cannot be checked: it needs a user namespace, as this does not run as root, and cannot have one: $refused"
    exit $((failed ? 1 : 77))
  fi
fi
hidden() {
  unshare "${owner[@]}" --mount --propagation unchanged \
    sh -c 'mount --make-rprivate /proc && mount -t tmpfs none "/proc/$$/net" && exec "$@"' _ "$@"
}
expect "a missing table is reported" 2 "panic: $(hidden "$describe")" hidden "${memcheck[@]}" "$binary"
exit "$failed"
