// SPDX-License-Identifier: MIT
// The rule for error descriptions, applied through this machine's own C
// library: the one expectation the tests hold the program's descriptions
// to. The C library's text with its first letter in lower case, but for
// two that read otherwise, the numbers it has no name for, and every error
// that the numbering most architectures share puts at 133 or above, which
// reads "errno N" with this architecture's N however the C library names
// it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

namespace tcptable_test {

inline bool numbered_from_133(int number) {
    // Made from the target's headers when the build is configured; the
    // last entry stands for none, as the list may be empty.
    static const int numbers[] = {
#include "numbered_from_133.inc"
        0,
    };
    return number != 0 && std::find(std::begin(numbers), std::end(numbers),
                                    number) != std::end(numbers);
}

inline std::string description(int number) {
    if (number == EDOTDOT) {
        return "RFS specific error";
    }
    if (number == ESTALE) {
        return "stale NFS file handle";
    }
    std::string text = std::strerror(number);
    // The C library's text for a number without a name.
    if (number == 0 || numbered_from_133(number) ||
        text.starts_with("Unknown error")) {
        return "errno " + std::to_string(number);
    }
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace tcptable_test
