// SPDX-License-Identifier: MIT
#include "build.hpp"

namespace tcptable_test {

// Gives the macros that the build defines their one place in code, as constants other sources can
// link to.
const char* const binary = TCPTABLE_BINARY;
const char* const emulator = TCPTABLE_EMULATOR;
const bool emulated = *TCPTABLE_EMULATOR != '\0';
const char* const description_helper = TCPTABLE_DESCRIBE;
const char* const strip_tool = TCPTABLE_STRIP;
const char* const source_file = TCPTABLE_SOURCE;

}  // namespace tcptable_test
