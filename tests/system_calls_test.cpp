// SPDX-License-Identifier: MIT
// The system calls around the table: one open, closed before anything is
// written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/strace.hpp"

using namespace tcptable_test;

namespace {

// The program's system calls as strace records them, with `answer` put
// into its use of the table for `what` where one is given.
trace traced_calls(const temporary_directory& dir, call what,
                   const std::string& answer, stream in, result& r) {
    std::string log = dir.file("calls");
    options o;
    o.in = in;
    tracing t{.log = log};
    if (!answer.empty()) {
        t.faults = {{what, answer, table_use(what)}};
    }
    o.wrapper = strace(t);
    r = run(o);
    return trace(log);
}

bool opens_the_table(const traced_call& c) {
    return c.does(call::open) && c.names_table();
}

TEST(system_calls, one_open_closed_before_anything_is_written) {
    TCPTABLE_SKIP(if_emulated("strace sees the emulator's system calls"));
    const struct {
        const char* what;
        call faulted;
        const char* answer;  // none where empty
        int status;
        std::size_t opens;
        const char* written_to;  // the descriptor that gets the one write
        stream in = {stream::null_device};
    } cases[] = {
        {"a successful run", call::open, "", 0, 1, "1, "},
        // The table then opens as descriptor 0, the lowest free one.
        {"standard input closed",
         call::open,
         "",
         0,
         1,
         "1, ",
         {stream::closed}},
        {"a failed open is not retried", call::open, "error=EACCES", 2, 1,
         "2, "},
        {"an interrupted open is", call::open, "error=EINTR", 0, 2, "1, "},
        {"a failed read", call::read, "error=EIO", 2, 1, "2, "},
        {"a failed read of the table as descriptor 0",
         call::read,
         "error=EIO",
         2,
         1,
         "2, ",
         {stream::closed}},
        {"an interrupted read is retried", call::read, "error=EINTR", 0, 1,
         "1, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_directory dir;
        result r;
        const trace t = traced_calls(dir, c.faulted, c.answer, c.in, r);
        const std::vector<traced_call>& calls = t.calls();
        EXPECT_TRUE(r.exited_with(c.status)) << r.describe();

        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), opens_the_table),
                  static_cast<std::ptrdiff_t>(c.opens))
            << t.text();
        for (const traced_call& made : calls) {
            if (opens_the_table(made)) {
                EXPECT_TRUE(made.arguments.ends_with(
                    R"("/proc/net/tcp", O_RDONLY|O_CLOEXEC)"))
                    << made;
            }
        }
        // Standard input is never touched, and standard output gets one write
        // request, or none after a failure. The table is closed by then, on
        // every path that opened it, whatever its number.
        if (c.in.what != stream::closed) {
            EXPECT_EQ(t.count(call::read, "0,"), 0U);
        }
        EXPECT_EQ(t.count(call::write, "1, "), c.status == 0 ? 1U : 0U);
        EXPECT_EQ(t.count(call::write, c.written_to), 1U);
        std::size_t written = t.find(call::write, c.written_to);
        ASSERT_LT(written, calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const traced_call& opened = calls[i];
            if (!opens_the_table(opened) || opened.result == "-1") {
                continue;
            }
            auto closed_at =
                std::find_if(calls.begin() + static_cast<std::ptrdiff_t>(i),
                             calls.end(), [&](const traced_call& made) {
                                 return made.does(call::close) &&
                                        made.arguments == opened.result;
                             });
            EXPECT_LT(closed_at - calls.begin(),
                      static_cast<std::ptrdiff_t>(written))
                << "the table is closed after the first write, or never";
        }
    }
}

}  // namespace
