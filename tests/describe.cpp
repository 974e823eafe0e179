// SPDX-License-Identifier: MIT
// Opens the table as tcptable does and, when that fails, prints what the
// first line of tcptable's report must then say, by the rule for error
// descriptions applied to this machine's own C library. Built for the same
// target as the program and run beside it, under the same fault, so that
// each architecture's numbering and texts are checked as they are.

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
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

int main() {
    int fd = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::puts("the table was opened");
        return 1;
    }
    std::printf("open /proc/net/tcp: %s\n", description(errno).c_str());
    return 0;
}
