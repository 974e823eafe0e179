# SPDX-License-Identifier: MIT
# Sourced by release/run, .ci/run and bench/run: the project's version, its
# targets, and the one way all of them install what is missing.

# The version: the CMake project's, in CMakeLists.txt under $1.
tcptable_version() {
  local version
  version=$(sed -n 's/^project(tcptable VERSION \([0-9.]*\).*/\1/p' "$1/CMakeLists.txt")
  [ -n "$version" ] || { echo "no version in $1/CMakeLists.txt" >&2; return 1; }
  echo "$version"
}

# The targets in release/targets under $1, one a line, without comments:
# CPU DEBIAN-ARCH RPM-ARCH TRIPLET QEMU.
tcptable_targets() {
  awk '!/^#/ && NF' "$1/release/targets"
}

# Those of them that a release holds: every one that runs here, natively or
# under an emulator, so that each released binary is one CI has tested.
tcptable_released_targets() {
  tcptable_targets "$1" | awk '$4 == "-" || $5 != "-"'
}

# need COMMAND PACKAGE, need_file FILE PACKAGE: PACKAGE is installed by
# install_missing unless COMMAND is on PATH or FILE exists.
missing=()
need() { command -v "$1" >/dev/null || missing+=("$2"); }
need_file() { [ -e "$1" ] || missing+=("$2"); }

# The cross compiler of each target given, as a line of release/targets.
need_cross_compilers() {
  local t triplet
  for t in "$@"; do
    read -r _ _ _ triplet _ <<<"$t"
    [ "$triplet" = - ] || need "$triplet-g++" "g++-$triplet"
  done
}

install_missing() {
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
    missing=()
  fi
}
