#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a dynamically linked tcptable under valgrind's memcheck on its main
# paths, success and failure: any memory error or leak that matters fails.
# (A static binary cannot be checked: valgrind cannot follow the C
# library's static start-up.) Usage: valgrind.sh BINARY DESCRIBE, where
# DESCRIBE is the helper that says what a report must say (describe.cpp).
set -u
binary=$1
describe=$2
if ! command -v valgrind >/dev/null; then
  echo "memcheck: Skipped"
  echo "valgrind is not installed (Debian: valgrind), so memcheck cannot run"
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
# mounted for that process, in a user and mount namespace of its own, hides
# the table from it. The helper, hidden from it the same way, says what the
# report must then say.
hidden() {
  unshare --user --map-root-user --mount --propagation private \
    sh -c 'mount -t tmpfs none "/proc/$$/net" && exec "$@"' _ "$@"
}
expect "a missing table is reported" 2 "panic: $(hidden "$describe")" hidden "${memcheck[@]}" "$binary"
exit "$failed"
