// SPDX-License-Identifier: MIT
// The rule for error descriptions, applied through this machine's own C
// library: the one expectation the tests hold the program's descriptions
// to. The C library's text with its first letter in lower case, but for
// two that read otherwise and the numbers it has no name for.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace tcptable_test {

inline std::string description(int number) {
    if (number == EDOTDOT) {
        return "RFS specific error";
    }
    if (number == ESTALE) {
        return "stale NFS file handle";
    }
    std::string text = std::strerror(number);
    // The C library's text for a number without a name.
    if (number == 0 || number == EHWPOISON ||
        text.starts_with("Unknown error")) {
        return "errno " + std::to_string(number);
    }
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace tcptable_test
