// SPDX-License-Identifier: MIT
// The rule for error descriptions (tcptable(1)), applied through this machine's
// own C library. It is the one expectation the tests hold the program's
// descriptions to.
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
