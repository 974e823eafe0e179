#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Reads a built tcptable and fails unless it carries every hardening that
# the build asks for on its architecture.
# Usage: hardening.sh BINARY [fortified|unfortified] [pie|static]
#          [stack-protector|no-stack-protector] [stack-clash|no-stack-clash]
#          [OBJDUMP]
# OBJDUMP is one that reads the binary's architecture (a cross objdump for
# a cross build). What the target's toolchain does not have is said, not
# checked.
set -u
binary=$1
fortified=${2:-fortified}
link=${3:-pie}
stack=${4:-stack-protector}
stack_clash=${5:-stack-clash}
objdump=${6:-objdump}
failed=0
has() { # what, command output, pattern
  if grep -q -E -e "$3" <<<"$2"; then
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
machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
code=$("$objdump" -d -C --no-show-raw-insn "$binary")
# The compiler's record of the options it was given for main.cpp, where it
# keeps one: the producer of the compile unit of that name (a sanitizer's
# runtime brings compile units of its own).
producer=$(readelf --debug-dump=info "$binary" 2>/dev/null | awk '
  /DW_AT_producer/ { producer = $0 }
  /DW_AT_name/ && /main\.cpp$/ { print producer; exit }')
# The functions whose label matches $1, each from its label to the blank
# line after it. On 64-bit PowerPC's first ABI a function's code is labelled
# by its name with a dot before it.
function_code() { awk -v label="$1" '$0 ~ label { on = 1 } /^$/ { on = 0 } on' <<<"$code"; }
main=$(function_code '^[0-9a-f]+ <\.?main>:')
# The program's own code: main, and its functions in the unnamed namespace
# (some compilers inline them all into main).
own=$(function_code '^[0-9a-f]+ <\.?(main|\(anonymous namespace\)::)')
echo "architecture: $machine; linked: $link"

if [ "$link" = pie ]; then
  has "position independent executable" "$header" 'Type: +DYN'
  has "PIE flag" "$dynamic" 'FLAGS_1.*PIE'
  has "bound at start (BIND_NOW)" "$dynamic" '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW'
else
  # Where the C library cannot start a static position independent
  # executable, the build links a plain static one: nothing is bound at
  # run time at all.
  has "statically linked executable" "$header" 'Type: +EXEC'
fi
has "read-only relocations (GNU_RELRO)" "$segments" 'GNU_RELRO'
has "stack not executable" "$(grep GNU_STACK <<<"$segments")" 'GNU_STACK( +0x[0-9a-f]+){5} RW '
# The C library brings __stack_chk_fail along whatever; what shows that the
# program's own code is protected is a function of its own that checks its
# canary and calls it on a mismatch.
if [ "$stack" = no-stack-protector ]; then
  echo "n/a: no stack protector in this architecture's compiler"
else
  case $machine in
    *MIPS*)
      # Calls go through the global offset table there, so the disassembly
      # names no target; the compiler's record of its options in the debug
      # information says what it did.
      has "stack protector (as the compiler recorded it)" "$producer" '-fstack-protector-strong'
      ;;
    *)
      has "stack protector (a canary checked in the program's own code)" "$own" '__stack_chk_fail'
      ;;
  esac
fi
# Stack clash protection shows in code only where a frame is larger than a
# guard page, and the program has no such frame; the compiler's record of
# its options says what it was asked. GCC keeps that record in the debug
# information; Clang keeps none.
if [ "$stack_clash" = no-stack-clash ]; then
  echo "n/a: no stack clash protection in this architecture's compiler"
elif grep -q 'clang version' <<<"$producer"; then
  echo "n/a: stack clash protection, asked for, is not recorded by Clang"
else
  has "stack clash protection (as the compiler recorded it)" "$producer" '-fstack-clash-protection'
fi
# The C library here is built without control flow protection, so the
# property note cannot survive the link; the program's own code still shows
# it, at main's entry.
case $machine in
  *X86-64* | *80386*)
    has "control flow protection (end-branch at main)" "$(sed -n 2p <<<"$main")" 'endbr(64|32)'
    ;;
  *AArch64*)
    has "branch protection (pointer authentication or BTI at main)" "$main" 'paciasp|bti'
    ;;
  *)
    echo "n/a: no control flow protection in this architecture's toolchain"
    ;;
esac
if [ "$fortified" = fortified ]; then
  has "fortified C library calls" "$symbols" '__[a-z_]+_chk(@| |$)'
fi
exit "$failed"
