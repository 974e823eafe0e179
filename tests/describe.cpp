// SPDX-License-Identifier: MIT
// The rule for error descriptions, applied through this machine's own C
// library; the one expectation the tests have for them. Built for the same
// target as the program and run beside it, so that each architecture's
// numbering and texts are checked as they are.
//
//   tcptable_describe N...   prints the description of each number, one a
//                            line
//   tcptable_describe        opens the table as tcptable does and, when
//                            that fails (under the same fault as the
//                            program), prints what the first line of
//                            tcptable's report must then say

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string description(int number) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            int number = static_cast<int>(std::strtol(argv[i], nullptr, 10));
            std::printf("%s\n", description(number).c_str());
        }
        return 0;
    }
    int fd = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::puts("the table was opened");
        return 1;
    }
    std::printf("open /proc/net/tcp: %s\n", description(errno).c_str());
    return 0;
}
