// SPDX-License-Identifier: MIT
// When the table cannot be opened or read: the report and the exit status,
// whatever descriptors the program is left.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "harness/process.hpp"
#include "harness/strace.hpp"

using namespace tcptable_test;

namespace {

TEST(read_failure, real_failures_are_reported_in_full) {
    TCPTABLE_SKIP(unless_user_namespace());
    const struct {
        const char* what;
        void (*prepare)(const temporary_directory& net, options& o);
        const char* first_line;
    } cases[] = {
        {"the table does not exist",
         [](const temporary_directory&, options&) {}, missing_table},
        {"the table's mode lets nobody read it",
         [](const temporary_directory& net, options& o) {
             net.write("tcp", "secret\n", 0000);
             o.bound_by_file_modes = true;
         },
         "open /proc/net/tcp: permission denied"},
        {"the table is a directory",
         [](const temporary_directory& net, options&) {
             mkdir(net.file("tcp").c_str(), 0755);
         },
         "read /proc/net/tcp: is a directory"},
        {"the device behind the table fails",
         [](const temporary_directory& net, options& o) {
             net.write("tcp", "");
             o.tcp_source = "/proc/self/mem";
         },
         "read /proc/net/tcp: input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_directory net;
        options o;
        o.net_dir = net.path();
        c.prepare(net, o);
        expect_failure_report(run(o), c.first_line);
    }
}

// The report needs no descriptor of its own, nor one to wait with. It arrives
// whole with none left. It also arrives whole with none at all, and standard
// error full and non-blocking. There no wait can be made, and the program
// pauses until the reader drains it.
TEST(read_failure, no_descriptor_left_still_gives_the_whole_report) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(unless_descriptors_can_be_limited());
    TCPTABLE_SKIP(when(linked_dynamically, skip_cause::dynamic,
                       "a dynamically linked build needs descriptors to load "
                       "its libraries before the table is opened"));
    temporary_directory net;
    net.write("tcp", "row\n");
    const struct {
        const char* what;
        rlim_t open_files;
        bool full_error;
    } cases[] = {
        {"none left", 3, false},
        {"none at all, standard error full and non-blocking", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        options o;
        o.net_dir = net.path();
        o.open_files = c.open_files;
        const char* first_line = "open /proc/net/tcp: too many open files";
        if (!c.full_error) {
            expect_failure_report(run(o), first_line);
            continue;
        }
        channel p = make_pipe();
        shrink_pipe(p.write);
        std::size_t filled = fill_until_full(p.write);
        o.err = given(p.write);
        o.time_limit_ms = 60'000;
        process running = spawn(o);
        p.write.reset();
        wait_until_blocked_in(running, call::pause);
        result got;
        got.err = read_slowly(p.read.get());
        result r = running.finish();
        ASSERT_GE(got.err.size(), filled);
        ASSERT_EQ(got.err.substr(0, filled), std::string(filled, '#'));
        got.err.erase(0, filled);
        got.status = r.status;
        expect_failure_report(got, first_line);
    }
}

TEST(read_failure, a_file_whose_mode_lets_it_be_read_is_copied) {
    TCPTABLE_SKIP(unless_user_namespace());
    temporary_directory net;
    net.write("tcp", "row\n", 0444);
    options o;
    o.net_dir = net.path();
    o.bound_by_file_modes = true;
    result r = run(o);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.out, "row\n\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
