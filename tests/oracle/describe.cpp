// SPDX-License-Identifier: MIT
// The rule for error descriptions (description.hpp) as the black-box tests
// ask for it. Built for the same target as the program and run beside it,
// so that each architecture's numbering and texts are checked as they are.
//
//   tcptable_describe N...   prints the description of each number, one a
//                            line.
//   tcptable_describe --in-locale N
//                            takes the locale the environment names, as a
//                            program that follows it would. It prints the
//                            name it took for messages ("none" where it is
//                            not installed), and the C library's own text
//                            for N in it, one a line.
//   tcptable_describe        opens the table as tcptable does. When that
//                            fails (under the same fault as the program),
//                            it prints what the first line of tcptable's
//                            report must then say.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "description.hpp"

using tcptable_test::description;

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--in-locale") == 0) {
        int number = static_cast<int>(std::strtol(argv[2], nullptr, 10));
        const char* taken = std::setlocale(LC_ALL, "") != nullptr
                                ? std::setlocale(LC_MESSAGES, nullptr)
                                : "none";
        std::printf("%s\n", taken);
        std::printf("%s\n", std::strerror(number));
        return 0;
    }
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
