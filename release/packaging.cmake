# SPDX-License-Identifier: MIT
# Included by CMakeLists.txt once the program's link is settled: the
# packages and the binary's package note are made from what it links.

# A static link puts parts of the C library and of the compiler's runtime
# in the binary, which stay under their own licences. Their source
# packages, as this machine's package database names them (a cross
# compiler's, those of its cross packages), go in the Debian package's
# copyright file and, by release/run, its Built-Using field.
set(TCPTABLE_BUILT_USING "")
if(linked_statically)
  find_program(TCPTABLE_DPKG_QUERY dpkg-query)
  set(sources "")
  foreach(asked IN ITEMS -print-file-name=libc.a -print-libgcc-file-name -print-file-name=libstdc++.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${asked}
      OUTPUT_VARIABLE archive OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(owner "")
    if(TCPTABLE_DPKG_QUERY AND IS_ABSOLUTE "${archive}")
      # Where the package put it: /lib is /usr/lib on a merged /usr.
      file(REAL_PATH "${archive}" archive)
      execute_process(COMMAND ${TCPTABLE_DPKG_QUERY} -S ${archive}
        OUTPUT_VARIABLE owner ERROR_QUIET)
    endif()
    # "libc6-dev:amd64: /usr/lib/x86_64-linux-gnu/libc.a"
    if(NOT owner MATCHES "^([^ ,]+): ")
      message(STATUS "tcptable: no package is known to hold ${archive}, so the packages name no source of what is linked in")
      set(sources "")
      break()
    endif()
    execute_process(COMMAND ${TCPTABLE_DPKG_QUERY} -W "-f=\${source:Package} (= \${source:Version})" ${CMAKE_MATCH_1}
      OUTPUT_VARIABLE source COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND sources "${source}")
  endforeach()
  list(REMOVE_DUPLICATES sources)
  list(SORT sources)
  list(JOIN sources ", " TCPTABLE_BUILT_USING)
endif()
set(TCPTABLE_BUILT_USING "${TCPTABLE_BUILT_USING}" CACHE INTERNAL
  "the source packages of what the static link puts in the binary")
if(TCPTABLE_BUILT_USING)
  set(TCPTABLE_LINKED_IN "${TCPTABLE_BUILT_USING}")
  message(STATUS "tcptable: linked in from: ${TCPTABLE_BUILT_USING}")
elseif(linked_statically)
  set(TCPTABLE_LINKED_IN "the C library and compiler runtime of the build machine's toolchain")
else()
  set(TCPTABLE_LINKED_IN "none, as it is linked dynamically")
endif()

# Debian's and RPM's names for the target's architecture, for the packages
# and the binary's own note, from the list of targets; a build machine that
# names its processor otherwise is asked Debian's.
file(STRINGS release/targets target_lines REGEX "^[^#]")
foreach(line IN LISTS target_lines)
  string(REGEX MATCHALL "[^ \t]+" fields "${line}")
  list(GET fields 0 cpu)
  if(cpu STREQUAL CMAKE_SYSTEM_PROCESSOR)
    list(GET fields 1 TCPTABLE_DEBIAN_ARCHITECTURE)
    list(GET fields 2 rpm_architecture)
  endif()
endforeach()
if(NOT TCPTABLE_DEBIAN_ARCHITECTURE AND NOT CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE TCPTABLE_DEBIAN_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# A packaged binary says which package and version it is, in the packaging
# metadata note that readelf -n shows and core dump handlers read. Only a
# package's build says so: one from source belongs to no package, and a
# packager's own note, given in the linker flags, is the one that counts.
set(TCPTABLE_PACKAGE_NOTE "" CACHE STRING
  "The package the binary names in its package metadata note: deb, rpm, or empty for none")
set_property(CACHE TCPTABLE_PACKAGE_NOTE PROPERTY STRINGS "" deb rpm)
set(package_metadata "")
if(TCPTABLE_PACKAGE_NOTE STREQUAL deb)
  set(package_metadata
    "{\"type\":\"deb\",\"os\":\"debian\",\"name\":\"tcptable\",\"version\":\"${PROJECT_VERSION}\",\"architecture\":\"${TCPTABLE_DEBIAN_ARCHITECTURE}\"}")
elseif(TCPTABLE_PACKAGE_NOTE STREQUAL rpm)
  if(NOT rpm_architecture OR rpm_architecture STREQUAL -)
    message(FATAL_ERROR "tcptable: RPM has no name for ${CMAKE_SYSTEM_PROCESSOR} in release/targets")
  endif()
  # Built for no one distribution, so it names none.
  set(package_metadata
    "{\"type\":\"rpm\",\"name\":\"tcptable\",\"version\":\"${PROJECT_VERSION}-1\",\"architecture\":\"${rpm_architecture}\"}")
elseif(NOT TCPTABLE_PACKAGE_NOTE STREQUAL "")
  message(FATAL_ERROR "tcptable: TCPTABLE_PACKAGE_NOTE is deb, rpm or empty, not ${TCPTABLE_PACKAGE_NOTE}")
endif()
# The packager's flags may bring a note of their own: on the link line, or
# through a -specs= file (Debian's dh-package-notes, Fedora's package
# notes), which shows only in what a link makes. So a probe is linked with
# them, and its notes are read.
function(check_flags_give_package_note result)
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/package-note-probe)
  file(WRITE ${dir}/probe.cpp "int main() { return 0; }\n")
  try_compile(linked ${dir}/build SOURCES ${dir}/probe.cpp COPY_FILE ${dir}/probe)
  set(noted FALSE)
  if(linked)
    execute_process(COMMAND ${CMAKE_READELF} -nW ${dir}/probe
      OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
    # Older readelf names the note's type by number only.
    if(NOT failed AND notes MATCHES "Packaging Metadata|0xcafe1a7e")
      set(noted TRUE)
    endif()
  endif()
  set(${result} ${noted} PARENT_SCOPE)
endfunction()
check_flags_give_package_note(packagers_note)
if(packagers_note)
  message(STATUS "tcptable: the package note is the one the packager's flags give")
elseif(package_metadata)
  check_linker_flag(CXX "LINKER:--package-metadata={}" TCPTABLE_LINKER_HAS_PACKAGE_METADATA)
  if(NOT TCPTABLE_LINKER_HAS_PACKAGE_METADATA)
    message(FATAL_ERROR "tcptable: the linker writes no package metadata note (binutils 2.39 or later does)")
  endif()
  # -Xlinker, as -Wl would split the text at its commas.
  target_link_options(tcptable PRIVATE "SHELL:-Xlinker '--package-metadata=${package_metadata}'")
  message(STATUS "tcptable: package note: ${package_metadata}")
endif()

# cpack -G DEB makes the package as Debian builds one, with the binary
# stripped (release/package.cmake.in). The manual page and the changelog go
# in compressed, with the machine-readable copyright and lintian's overrides
# beside them. The failure report needs no debug information, so there is no
# package of debug symbols: the binary of the release's tarball keeps it for
# whoever debugs.
set(CPACK_PACKAGE_NAME tcptable)
set(CPACK_PACKAGE_VENDOR "tcptable developers")
# Whoever makes the packages: release/run asks for it, and a local build
# has a placeholder.
set(TCPTABLE_MAINTAINER "tcptable developers <tcptable@example.org>" CACHE STRING
  "The packages' maintainer, as Name <address>")
set(CPACK_PACKAGE_CONTACT "${TCPTABLE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "tcptable reads the whole of /proc/net/tcp, the kernel's table of IPv4 TCP
sockets, and writes it unchanged to standard output, followed by one
newline. Failures are reported in a fixed form with exit status 2.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TCPTABLE_DEBIAN_ARCHITECTURE})
# A static binary depends on nothing; a dynamic one on what dpkg-shlibdeps
# finds it linked against.
if(linked_statically)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(TCPTABLE_RELEASE_DIR ${PROJECT_SOURCE_DIR}/release)
configure_file(release/package.cmake.in ${CMAKE_BINARY_DIR}/package.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/package.cmake)
include(CPack)
