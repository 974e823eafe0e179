// SPDX-License-Identifier: MIT
// The failure report wherever the program runs: in a directory anyone can
// write to, built stripped or not, and with standard error in any state.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/process.hpp"
#include "harness/strace.hpp"

using namespace tcptable_test;

namespace {

// Runs `program` where the table does not exist: `net`, empty, stands for
// the kernel's net directory.
options table_missing(const temporary_directory& net,
                      const std::string& program = binary) {
    options o;
    o.net_dir = net.path();
    o.program = program;
    return o;
}

// Files in the working directory named as a loaded module (the vDSO), a
// debug file or the source: none is read, whatever it is.
TEST(failure_report, files_in_the_working_directory_change_nothing) {
    TCPTABLE_SKIP(unless_user_namespace());
    const std::string program = read_file(binary);
    const struct {
        const char* what;
        void (*make)(const temporary_directory& dir, const char* name,
                     const std::string& program);
    } cases[] = {
        {"an empty file", [](const temporary_directory& dir, const char* name,
                             const std::string&) { dir.write(name, ""); }},
        {"a FIFO nobody writes to",
         [](const temporary_directory& dir, const char* name,
            const std::string&) { mkfifo(dir.file(name).c_str(), 0644); }},
        {"garbage",
         [](const temporary_directory& dir, const char* name,
            const std::string&) {
             std::string junk(65536, '\xa5');
             junk.replace(0, 4,
                          "\x7f"
                          "ELF");
             dir.write(name, junk);
         }},
        {"a truncated ELF file (the program's own first 4 KiB)",
         [](const temporary_directory& dir, const char* name,
            const std::string& program) {
             dir.write(name, program.substr(0, 4096));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_directory net;
        temporary_directory cwd;
        for (const char* name : {"linux-vdso.so.1", "linux-gate.so.1",
                                 "tcptable.debug", "main.cpp"}) {
            c.make(cwd, name, program);
        }
        options o = table_missing(net);
        o.cwd = cwd.path();
        o.time_limit_ms = 30'000;
        expect_failure_report(run(o), missing_table);
    }
}

// The program as built and as distributions ship it, stripped.
struct build_case {
    const char* what;
    // The arguments of strip; none for the build as it is.
    std::vector<std::string> strip;
};
const build_case builds[] = {
    {"as built", {}},
    {"strip --strip-debug", {"--strip-debug"}},
    {"strip --strip-all", {"--strip-all"}},
    {"stripped as the Debian package is",
     {"--remove-section=.comment", "--strip-unneeded"}},
};

// Runs a tool of the build machine's, found on PATH unless given by path,
// and fails the test unless it succeeds.
void run_tool(const std::vector<std::string>& command) {
    options o;
    o.tool = true;
    o.program = command.at(0);
    o.args.assign(command.begin() + 1, command.end());
    result r = run(o);
    std::string words;
    for (const std::string& w : command) {
        words += w + " ";
    }
    EXPECT_TRUE(r.exited_with(0)) << words << r.describe();
}

// Makes the build of `c` in `dir` and returns the program's path.
std::string make_build(const build_case& c, const temporary_directory& dir) {
    if (c.strip.empty()) {
        return binary;
    }
    std::string program = dir.file("tcptable");
    std::vector<std::string> command = {strip_tool};
    command.insert(command.end(), c.strip.begin(), c.strip.end());
    command.insert(command.end(), {"-o", program, binary});
    run_tool(command);
    return program;
}

// The places come from the compiler, so every build gives the same report,
// byte for byte, as the build as it is.
TEST(failure_report, is_the_same_in_every_build) {
    TCPTABLE_SKIP(unless_user_namespace());
    temporary_directory missing;
    const result as_built = run(table_missing(missing));
    expect_failure_report(as_built, missing_table);
    for (const auto& c : builds) {
        if (c.strip.empty()) {
            continue;  // the build as it is, which the others are held to
        }
        SCOPED_TRACE(c.what);
        temporary_directory net;
        temporary_directory dir;
        result r = run(table_missing(net, make_build(c, dir)));
        expect_failure_report(r, missing_table);
        EXPECT_EQ(r.err, as_built.err);
    }
}

// The calls that make the report once the table has failed: SIGPIPE set
// aside for standard error, the write of the report, and the exit. A
// sanitizer's runtime, which stands in for signal(), looks at the
// alternate signal stack first.
bool makes_the_report(const traced_call& c) {
    return c.does(call::signal_action, "SIGPIPE, ") ||
           c.does(call::write, "2, ") || c.does(call::exit) ||
           (sanitized && c.does(call::alternate_stack, "NULL, "));
}

// Once the table has failed, the program opens no file, maps no memory and
// takes no descriptor (tcptable(1)). What is left is setting SIGPIPE aside for
// standard error, the write of the report, and the exit.
TEST(failure_report, reads_no_file_and_maps_no_memory) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(if_emulated("strace sees the emulator's system calls"));
    TCPTABLE_SKIP(when(measuring_coverage, skip_cause::coverage,
                       "the coverage build opens and writes its counts at "
                       "the end of the run"));
    for (const auto& c : builds) {
        SCOPED_TRACE(c.what);
        temporary_directory net;
        temporary_directory dir;
        options o = table_missing(net, make_build(c, dir));
        std::string log = dir.file("calls");
        o.wrapper = strace({.log = log, .follow_forks = true});
        result r = run(o);
        EXPECT_TRUE(r.exited_with(2)) << r.describe();
        const trace t(log);
        const std::size_t opened = t.table_open();
        ASSERT_LT(opened, t.calls().size()) << "the table was never opened";
        for (std::size_t i = opened + 1; i < t.calls().size(); ++i) {
            EXPECT_TRUE(makes_the_report(t.calls()[i]))
                << "the report made the call " << t.calls()[i];
        }
    }
}

// Once a read of the table has failed, the report is made as after a failed
// open, of what the program holds. First comes only what undoes what the run
// did: the room mapped for the table unmapped, its descriptor closed. Then come
// setting SIGPIPE aside for standard error, the write of the report, and the
// exit.
TEST(failure_report, after_a_failed_read_only_what_the_run_did_is_undone) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(if_emulated("strace sees the emulator's system calls"));
    TCPTABLE_SKIP(when(measuring_coverage, skip_cause::coverage,
                       "the coverage build opens and writes its counts at "
                       "the end of the run"));
    const struct {
        const char* what;
        std::size_t size;
        int later;  // reads of the table before the one that fails
    } cases[] = {
        {"the first read of a table that fits the static room", 1000, 0},
        // The room made for its reported size takes it in one read, so
        // the second is the one that would find its end.
        {"a later read of a table with a room mapped for it",
         std::size_t{4} << 20, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_directory net;
        net.write("tcp", std::string(c.size, 'x'));
        temporary_directory dir;
        const std::string log = dir.file("calls");
        options o;
        o.net_dir = net.path();
        o.wrapper = strace({.log = log,
                            .faults = {{call::read, "error=EIO",
                                        table_use(call::read, c.later)}}});
        expect_failure_report(run(o), "read /proc/net/tcp: input/output error");

        const trace t(log);
        const std::vector<traced_call>& calls = t.calls();
        std::string descriptor;
        std::vector<std::string> mapped;
        std::size_t i = 0;
        bool failed = false;
        for (; i < calls.size() && !failed; ++i) {
            const traced_call& made = calls[i];
            if (descriptor.empty()) {
                if (made.does(call::open) && made.names_table()) {
                    descriptor = made.result;
                }
            } else if (made.does(call::map) || made.does(call::remap)) {
                mapped.push_back(made.result);
            } else if (made.does(call::read, descriptor + ", ")) {
                failed = made.injected;
            }
        }
        bool closed = false;
        for (; i < calls.size(); ++i) {
            const traced_call& made = calls[i];
            if (made.does(call::unmap)) {
                const std::string address =
                    made.arguments.substr(0, made.arguments.find(','));
                auto was_mapped =
                    std::find(mapped.begin(), mapped.end(), address);
                EXPECT_NE(was_mapped, mapped.end())
                    << "unmapped what the run did not map: " << made;
                if (was_mapped != mapped.end()) {
                    mapped.erase(was_mapped);
                }
            } else if (made.does(call::close) && made.arguments == descriptor) {
                EXPECT_FALSE(closed) << "closed twice: " << made;
                closed = true;
            } else {
                EXPECT_TRUE(makes_the_report(made))
                    << "after the failed read, the call " << made;
            }
        }
        EXPECT_TRUE(failed) << "the table's read never failed";
        EXPECT_TRUE(closed) << "the table was never closed";
    }
}

// However standard error is, the outcome is the failure: exit status 2.
TEST(failure_report, standard_error_does_not_change_the_exit_status) {
    TCPTABLE_SKIP(unless_user_namespace());
    enum kind { none, device, gone_reader, refusing_file };
    const struct {
        const char* what;
        kind k;
        pipe_signal sigpipe = pipe_signal::default_action;
    } cases[] = {
        {"closed", none},
        {"a full device", device},
        {"a pipe nobody reads", gone_reader},
        {"a pipe nobody reads, SIGPIPE ignored", gone_reader,
         pipe_signal::ignored},
        {"a pipe nobody reads, SIGPIPE blocked", gone_reader,
         pipe_signal::blocked},
        // A file answers EAGAIN only where something is wrong with it; no
        // wait makes it take the report.
        {"a regular file that answers every write with EAGAIN", refusing_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_directory net;
        options o = table_missing(net);
        unique_fd fd;
        if (c.k == none) {
            o.err = {stream::closed};
        } else if (c.k == device) {
            fd = open_file("/dev/full", O_WRONLY);
        } else if (c.k == gone_reader) {
            fd = make_pipe().write;
        } else {
            // strace finds the file by its descriptor, through the real
            // /proc, so here the table is made to fail by strace too.
            std::string path = net.file("err");
            fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL);
            o = options();
            o.wrapper = strace(
                {.follow_forks = true,
                 .faults = {
                     {call::open, "error=ENOENT", uses_naming("/proc/net/tcp")},
                     {call::write, "error=EAGAIN", uses_naming(path)}}});
        }
        if (fd.get() >= 0) {
            o.err = given(fd);
        }
        o.sigpipe = c.sigpipe;
        o.time_limit_ms = 30'000;
        result r = run(o);
        EXPECT_TRUE(r.exited_with(2)) << r.describe();
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
