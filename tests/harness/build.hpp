// SPDX-License-Identifier: MIT
// The program under test and how the build made it: the bottom layer of
// the harness, which every other layer may read.
#pragma once

namespace tcptable_test {

// The program under test and how it is run, as the build was configured. They
// are set in build.cpp alone, so that the other test sources compile the same
// for every build. That includes each build that tests another's binary, one
// for each architecture. So a compiler cache can spare compiling them again.
extern const char* const binary;
// Runs the program where it was built for another architecture; empty
// where it runs natively.
extern const char* const emulator;
extern const bool emulated;
// Built for the program's target: applies the rule for error descriptions
// through that target's own C library (oracle/describe.cpp).
extern const char* const description_helper;
// The strip of the program's target.
extern const char* const strip_tool;
// The program's source, whose lines a failure report names.
extern const char* const source_file;

// Sanitizer runtimes reserve terabytes of address space, so a limit on it
// cannot be tested there.
#ifdef TCPTABLE_SANITIZED
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
// A build that measures the tests' coverage writes its counts at the end of
// every run, through a descriptor and calls of its own.
#ifdef TCPTABLE_COVERAGE
inline constexpr bool measuring_coverage = true;
#else
inline constexpr bool measuring_coverage = false;
#endif
// A dynamically linked program needs descriptors before it can run at all.
#ifdef TCPTABLE_DYNAMIC
inline constexpr bool linked_dynamically = true;
#else
inline constexpr bool linked_dynamically = false;
#endif

}  // namespace tcptable_test
