// SPDX-License-Identifier: MIT
// Content of gibibytes is copied whole, and memory that runs out is reported.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "harness/strace.hpp"
#include "harness/tables.hpp"

using namespace tcptable_test;

namespace {

// Whether the program is built for a 32-bit target.
bool program_is_32_bit() {
    // The ELF identification's class: 1 for 32-bit objects.
    return read_file(binary).at(4) == 1;
}

// Content past every 32-bit boundary, and past the 2,147,479,552 bytes one
// write call can move. So the output goes out in several writes. It is fed
// through a FIFO and checked as it comes out, so that the program's copy is the
// only one in memory. Nothing of it is left behind, however the run ends.
TEST(large_content, several_gibibytes_are_read_and_written_whole) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(when(program_is_32_bit(), skip_cause::address_32_bit,
                       "a 32-bit address space cannot hold 4.25 GiB"));
    constexpr std::size_t size = (std::size_t{17} << 28) + 3;  // 4.25 GiB + 3
    one_at_a_time alone;
    // The program's copy, and its room, which doubles as it grows.
    TCPTABLE_SKIP(unless_memory(size + spare_memory, 2 * size + spare_memory));
    generated_content content(size);

    temporary_directory net;
    const std::string fifo = net.file("tcp");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    options o;
    o.net_dir = net.path();
    std::string calls = net.file("calls");
    o.wrapper = strace({.log = calls, .traced = {call::write}});
    ASSERT_NO_FATAL_FAILURE(expect_generated_copied(o, fifo, content));

    // The kernel took the output in parts; together they are all of it.
    const trace t(calls);
    std::size_t writes = 0;
    std::size_t written = 0;
    for (const traced_call& made : t.calls()) {
        if (made.does(call::write, "1, ")) {
            ++writes;
            written += std::stoull(made.result);
        }
    }
    EXPECT_GE(writes, 3U) << t.text();
    EXPECT_EQ(written, size + 1) << t.text();
}

TEST(large_content, memory_that_runs_out_is_reported_not_a_crash) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(unless_address_space_can_be_limited());
    temporary_directory net;
    net.write("tcp", patterned(96 << 20));
    options o;
    o.net_dir = net.path();
    o.address_space = 64 << 20;
    expect_failure_report(run(o), "read /proc/net/tcp: cannot allocate memory");
}

}  // namespace
