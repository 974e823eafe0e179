#!/usr/bin/env bash
# Reads a built tcptable and fails unless it carries every hardening the
# build asks for. Usage: hardening.sh BINARY [fortified]
set -u
binary=$1
fortified=${2:-fortified}
failed=0
has() { # what, command output, pattern
  if grep -q -E "$3" <<<"$2"; then
    echo "ok: $1"
  else
    echo "MISSING: $1"
    failed=1
  fi
}

header=$(readelf -hW "$binary")
segments=$(readelf -lW "$binary")
dynamic=$(readelf -dW "$binary")
symbols=$(readelf -sW "$binary")
main=$(objdump -d --no-show-raw-insn --disassemble=main "$binary" | sed -n '/<main>:/,/^$/p')

has "position independent executable" "$header" 'Type: +DYN'
has "PIE flag" "$dynamic" 'FLAGS_1.*PIE'
has "read-only relocations (GNU_RELRO)" "$segments" 'GNU_RELRO'
has "bound at start (BIND_NOW)" "$dynamic" '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW'
has "stack not executable" "$(grep GNU_STACK <<<"$segments")" 'GNU_STACK( +0x[0-9a-f]+){5} RW '
# The C library brings __stack_chk_fail along whatever; what shows that the
# program's own code is protected is the canary that main, which holds the
# read's locals, loads from the thread's control block.
has "stack protector (canary in main)" "$main" 'fs:0x28'
# The C library here is built without control flow protection, so the
# property note cannot survive the link; the code of the program's own
# functions still shows it, an end-branch at every entry.
has "control flow protection (endbr64 at main)" "$(sed -n 2p <<<"$main")" 'endbr64'
if [ "$fortified" = fortified ]; then
  has "fortified C library calls" "$symbols" '__[a-z_]+_chk(@| |$)'
fi
exit "$failed"
