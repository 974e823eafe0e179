# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by release/run, release/check, bench/run and .ci/run: the
# project's version, its targets, and the one way all of them install what
# is missing.

# The version: the CMake project's, in CMakeLists.txt under $1.
tcptable_version() {
  local version
  version=$(sed -n 's/^project(tcptable VERSION \([0-9.]*\).*/\1/p' "$1/CMakeLists.txt")
  [ -n "$version" ] || { echo "no version in $1/CMakeLists.txt" >&2; return 1; }
  echo "$version"
}

# The targets in release/targets under $1, one a line, without comments:
# CPU DEBIAN-ARCH RPM-ARCH TRIPLET QEMU OCI-PLATFORM.
tcptable_targets() {
  awk '!/^#/ && NF' "$1/release/targets"
}

# Those of them that a release holds: every one that runs here, natively or
# under an emulator. So each released binary is one CI has tested.
tcptable_released_targets() {
  tcptable_targets "$1" | awk '$4 == "-" || $5 != "-"'
}

# need COMMAND PACKAGE, need_file FILE PACKAGE: PACKAGE is installed by
# install_missing unless COMMAND is on PATH or FILE exists. Every package
# named is kept in `needed` too, installed here or not, for CI to ask apt
# whether each exists.
needed=()
missing=()
need() {
  needed+=("$2")
  command -v "$1" >/dev/null || missing+=("$2")
}
need_file() {
  needed+=("$2")
  [ -e "$1" ] || missing+=("$2")
}

# The cross compiler of each target given, as a line of release/targets, by
# Debian's name for its package. That is the triplet with its underscores made
# hyphens, as no package name has an underscore.
need_cross_compilers() {
  local t triplet
  for t in "$@"; do
    read -r _ _ _ triplet _ <<<"$t"
    [ "$triplet" = - ] || need "$triplet-g++" "g++-${triplet//_/-}"
  done
}

# What release/run builds and packages with.
release_needs() {
  local targets
  need git git
  need cmake cmake
  need make make
  need g++ g++
  need dpkg-deb dpkg
  need gzip gzip
  need readelf binutils
  need rpmbuild rpm
  need_file /usr/include/gtest/gtest.h libgtest-dev
  mapfile -t targets < <(tcptable_released_targets "$1")
  need_cross_compilers "${targets[@]}"
}

# What release/check checks a release with: the linters, the signatures'
# verifier, an rpm root, the README's build of the source tarball, and
# release/check-images' container tools.
release_check_needs() {
  need lintian lintian
  need rpmlint rpmlint
  need rpm rpm
  need gpg gpg
  need gpgv gpgv
  need dpkg-deb dpkg
  need readelf binutils
  need man man-db
  need cmake cmake
  need make make
  need g++ g++
  need_file /usr/include/gtest/gtest.h libgtest-dev
  need skopeo skopeo
  need runc runc
  need podman podman
  need jq jq
  need nsenter util-linux
  need gcc gcc
  need_file /usr/include/stdio.h libc6-dev
}

# What bench/run builds and measures with: g++ for the program, gcc and the
# C library's headers and static library for the helpers in bench/.
bench_needs() {
  need cmake cmake
  need make make
  need g++ g++
  need gcc gcc
  need_file /usr/include/stdio.h libc6-dev
  need strace strace
  need gnuplot gnuplot-nox
}

# The commands that set Debian's flags, as dpkg-buildflags gives them with
# every hardening feature, for CI's suites and its roots' blhc. debhelper
# folds CPPFLAGS into CXXFLAGS for CMake, which reads no CPPFLAGS.
# shellcheck disable=SC2034 # read by those who source this file
debian_flags='export DEB_BUILD_MAINT_OPTIONS=hardening=+all;
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)";
  LDFLAGS=$(dpkg-buildflags --get LDFLAGS);'

apt_updated=
apt_update() {
  [ -n "$apt_updated" ] || apt-get update -q >&2
  apt_updated=yes
}

install_missing() {
  if [ "${#missing[@]}" -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "installing ${missing[*]} needs root: run this as root, or install them first" >&2
      exit 1
    fi
    echo "installing: ${missing[*]}" >&2
    apt_update
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
    missing=()
  fi
}

# What release/repository makes and signs a repository with.
repository_needs() {
  need apt-ftparchive apt-utils
  need createrepo_c createrepo-c
  need rpmsign rpm
  need xz xz-utils
  need gpg gpg
  need gpg-agent gpg-agent
}
