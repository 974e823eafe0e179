// SPDX-License-Identifier: MIT
// Why a test cannot run here, told the one way every skip is told. Also the
// probes of memory that the largest tests ask before they run.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "build.hpp"
#include "files.hpp"

namespace tcptable_test {

// Why a test cannot run here. Every skip's reason begins with its cause's tag
// in brackets, then a space and what was missing. skips.cpp's tag_of names each
// tag, such as "[emulator]" or "[user-namespace]". So a reader of the results
// tells the causes apart by the tag alone. binary/valgrind.sh, which CTest runs
// beside the suite, begins its own with "[valgrind] ".
enum class skip_cause {
    emulator,        // the program runs under an emulator
    sanitizer,       // the sanitizers' runtimes
    address_32_bit,  // a 32-bit address space
    dynamic,         // a dynamically linked build needs descriptors
    coverage,        // the coverage build's own descriptor and calls
    memory,          // not enough memory or address space here
    user_namespace,  // no user namespace to be had, not being root
    locales,         // the C library answers in no other language
    kernel_file,     // a kernel file to bind in cannot be read
    netlink,         // the kernel refuses this user a netlink socket
    freezer,         // no cgroup freezer for this user
    fuse,            // no FUSE mount for this user, or no bindfs
};

struct skip {
    skip(skip_cause c, std::string w) : cause(c), why(std::move(w)) {}
    skip_cause cause;
    std::string why;
};
// "[tag] why", as GoogleTest prints it after "Skipped".
std::ostream& operator<<(std::ostream& os, const skip& s);
// A reason to skip, or none where the test can run.
using reason_to_skip = std::optional<skip>;

inline reason_to_skip when(bool condition, skip_cause cause, std::string why) {
    return condition ? reason_to_skip(skip{cause, std::move(why)})
                     : std::nullopt;
}
// strace and resource limits reach the emulator, not the program in it.
reason_to_skip if_emulated(std::string_view why);
// Sanitizers' runtimes reserve terabytes of address space, and cannot start
// under a limit on it. An emulator reserves its guest's itself, so the limit
// does not reach the program.
reason_to_skip unless_address_space_can_be_limited();
// Where a run has no descriptor to spare, the emulator, the sanitizers'
// runtimes or the coverage build's counts run short first.
reason_to_skip unless_descriptors_can_be_limited();
// Where a test cannot have `memory` bytes of memory here, with `address_space`
// bytes of address space for the program: what it needs and what it found. The
// program inherits this process's limit on its address space. What is found is
// the memory the kernel says is available, and what each memory cgroup the test
// is in leaves under its limit. It is also the limit on the address space.
// Asked with one_at_a_time held, so that no other large test holds memory
// meanwhile.
reason_to_skip unless_memory(std::uint64_t memory, std::uint64_t address_space);

// The one way a test skips. It is one statement, safe wherever a statement is,
// in an if with an else or without. It is safe there since the skip's return is
// made inside a loop that runs once.
#define TCPTABLE_SKIP(reason)                                               \
    do {                                                                    \
        if (const ::tcptable_test::reason_to_skip skipped_for = (reason)) { \
            GTEST_SKIP() << *skipped_for;                                   \
        }                                                                   \
    } while (false)

// Held by a test that needs gibibytes of memory while it runs. So suites run
// side by side on one machine take turns at it, rather than all run out of
// memory at once. CI runs them so, also in other roots that share this
// machine's /dev/shm.
class one_at_a_time {
public:
    one_at_a_time();
    one_at_a_time(const one_at_a_time&) = delete;
    one_at_a_time& operator=(const one_at_a_time&) = delete;

private:
    unique_fd lock_;
};

}  // namespace tcptable_test
