// SPDX-License-Identifier: MIT
// Every error name that the target's <errno.h> defines, described by the
// program as the rule (description.hpp) says the target's C library describes
// it. Many numbers can never reach the program through a fault an emulator
// passes on (EPROCLIM on sparc, say). So the program's own descriptions are
// asked here, built into this check for the same target. Prints each name
// described otherwise; exits 1 if there is any.

// The program, its own main renamed so that this check can have one; its
// descriptions are in its one source file, which is the point.
#define main tcptable_main
#include "../../main.cpp"  // NOLINT(bugprone-suspicious-include)
#undef main

#include <cstdio>
#include <iterator>
#include <string>

#include "description.hpp"

int main() {
    struct named {
        const char* name;
        int number;
    };
    // Made from the target's <errno.h> when the build is configured.
    static const named names[] = {
#define ERROR_NAME(name) {#name, name},
#include "error_names.inc"
#undef ERROR_NAME
    };
    int wrong = 0;
    for (const named& n : names) {
        report_size = 0;
        append_description(n.number);
        std::string said(report, report_size);
        std::string rule = tcptable_test::description(n.number);
        if (said != rule) {
            std::printf("%s (%d): the program says \"%s\", the rule \"%s\"\n",
                        n.name, n.number, said.c_str(), rule.c_str());
            ++wrong;
        }
    }
    std::printf("%zu error names, %d described otherwise than the rule\n",
                std::size(names), wrong);
    return wrong == 0 ? 0 : 1;
}
