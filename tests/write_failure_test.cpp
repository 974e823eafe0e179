// SPDX-License-Identifier: MIT
// When standard output cannot take the copy and its reader is not gone:
// a failed write is reported, never passed off as success.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "harness/process.hpp"
#include "harness/strace.hpp"

using namespace tcptable_test;

namespace {

TEST(write_failure, is_reported_not_passed_off_as_success) {
    const struct {
        const char* what;
        const char* device;
        int flags;
        const char* first_line;
    } cases[] = {
        {"a full device", "/dev/full", O_WRONLY,
         "write /dev/stdout: no space left on device"},
        {"a descriptor open only for reading", "/dev/null", O_RDONLY,
         "write /dev/stdout: bad file descriptor"},
        {"no descriptor at all", nullptr, 0,
         "write /dev/stdout: bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        options o;
        unique_fd fd;
        if (c.device != nullptr) {
            fd = open_file(c.device, c.flags);
            o.out = given(fd);
        } else {
            o.out = {stream::closed};
        }
        // Standard output is not captured here; the report is all there is.
        expect_failure_report(run(o), c.first_line);
    }
}

// What write(2) on standard output answers, made to differ from what it did. An
// interruption is asked again. A write that takes nothing, or a file that says
// it would block, is a failure.
TEST(write_failure, each_answer_of_the_write_is_taken_for_what_it_is) {
    const struct {
        const char* what;
        const char* answer;
        int first;               // the writes answered so, by order
        int last;                // 0: every one from `first` on
        const char* first_line;  // of the report; null for a whole copy
    } cases[] = {
        {"interrupted before it took anything", "error=EINTR", 1, 1, nullptr},
        {"interrupted every time for a while", "error=EINTR", 1, 5, nullptr},
        // No wait can make a regular file take more; asked again, it would
        // be asked forever.
        {"a file that would block, once", "error=EAGAIN", 1, 1,
         "write /dev/stdout: resource temporarily unavailable"},
        {"a file that would block, always", "error=EAGAIN", 1, 0,
         "write /dev/stdout: resource temporarily unavailable"},
        {"takes nothing and says nothing", "retval=0", 1, 0,
         "write /dev/stdout: no space left on device"},
        {"takes nothing, but only the first time", "retval=0", 1, 1,
         "write /dev/stdout: no space left on device"},
    };
    const std::string table = read_file("/proc/net/tcp");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_directory dir;
        std::string path = dir.file("out");
        options o;
        // Only the writes to that file are changed.
        o.wrapper = strace(
            {.faults = {{call::write, c.answer, {c.first, c.last, path}}}});
        o.time_limit_ms = 60'000;
        result r = run_writing_to(o, path);
        if (c.first_line == nullptr) {
            // The kernel's table differs from one read to the next only in
            // what the machine's connections did meanwhile.
            EXPECT_TRUE(r.exited_with(0)) << r.describe();
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out.substr(0, 40), table.substr(0, 40));
            EXPECT_TRUE(r.out.ends_with("\n\n"));
        } else {
            expect_failure_report(r, c.first_line);
        }
    }
}

// A write that would block where no wait can bring room: to a regular file or a
// device that is not a terminal. Each is handed over in non-blocking mode, and
// poll calls them ready at once. Asked again, each could answer the same for
// ever, so each is a failed write. Only the first write is refused: a program
// that waited and wrote again would succeed.
TEST(write_failure, would_block_where_no_wait_can_help_is_reported) {
    const struct {
        const char* what;
        const char* path;  // in the test's directory where relative
    } cases[] = {
        {"a regular file, non-blocking", "out"},
        {"/dev/null, non-blocking", "/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_directory dir;
        // The path strace knows standard output by.
        const std::string path =
            c.path[0] == '/' ? std::string(c.path) : dir.file(c.path);
        unique_fd out = open_file(path, O_WRONLY | O_CREAT | O_NONBLOCK);
        options o;
        o.out = given(out);
        o.wrapper =
            strace({.faults = {{call::write, "error=EAGAIN", {1, 1, path}}}});
        o.time_limit_ms = 30'000;
        expect_failure_report(
            run(o), "write /dev/stdout: resource temporarily unavailable");
    }
}

}  // namespace
