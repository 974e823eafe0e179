// SPDX-License-Identifier: MIT
// What is written, wherever standard output leads, and what cannot change
// it.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "run.hpp"

using namespace tcptable_test;

namespace {

// Every state of SIGPIPE the program may inherit: a broken pipe ends it by
// that signal in each.
const struct {
    const char* what;
    pipe_signal state;
} inherited_sigpipe[] = {
    {"default action", pipe_signal::default_action},
    {"ignored", pipe_signal::ignored},
    {"blocked", pipe_signal::blocked},
};

TEST(broken_pipe, ends_the_process_by_sigpipe_whatever_it_inherited) {
    for (const auto& c : inherited_sigpipe) {
        SCOPED_TRACE(c.what);
        options o;
        unique_fd reader_gone = make_pipe().write;
        o.out = given(reader_gone);
        o.sigpipe = c.state;
        result r = run(o);
        EXPECT_TRUE(r.killed_by(SIGPIPE)) << r.describe();
        EXPECT_EQ(r.err, "");
    }
}

// The kernel does not deliver a signal that the first process of a PID
// namespace sends itself; there the run ends with the status a shell gives
// a process ended by SIGPIPE.
TEST(broken_pipe, as_the_first_process_of_a_pid_namespace_exits_141) {
    SKIP_UNLESS_NAMESPACES();
    SKIP_IF_EMULATED(
        "the first process of the namespace is the emulator, whose own "
        "handling of a signal the kernel will not deliver decides");
    options o;
    unique_fd reader_gone = make_pipe().write;
    o.out = given(reader_gone);
    o.wrapper = {"unshare", "--user", "--map-root-user", "--pid", "--fork"};
    result r = run(o);
    EXPECT_TRUE(r.exited_with(128 + SIGPIPE)) << r.describe();
    EXPECT_EQ(r.err, "");
}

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

// What write(2) on standard output answers, made to differ from what it did:
// an interruption is asked again; a write that takes nothing, or a file
// that says it would block, is a failure.
TEST(write_failure, each_answer_of_the_write_is_taken_for_what_it_is) {
    const struct {
        const char* what;
        const char* inject;
        const char* first_line;  // of the report; null for a whole copy
    } cases[] = {
        {"interrupted before it took anything", "error=EINTR:when=1", nullptr},
        {"interrupted every time for a while", "error=EINTR:when=1..5",
         nullptr},
        // No wait can make a regular file take more; asked again, it would
        // be asked forever.
        {"a file that would block, once", "error=EAGAIN:when=1",
         "write /dev/stdout: resource temporarily unavailable"},
        {"a file that would block, always", "error=EAGAIN",
         "write /dev/stdout: resource temporarily unavailable"},
        {"takes nothing and says nothing", "retval=0",
         "write /dev/stdout: no space left on device"},
        {"takes nothing, but only the first time", "retval=0:when=1",
         "write /dev/stdout: no space left on device"},
    };
    const std::string table = read_file("/proc/net/tcp");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_directory dir;
        std::string path = dir.file("out");
        options o;
        // Only the writes to that file are changed.
        o.wrapper = {"strace",
                     "-o",
                     "/dev/null",
                     "-P",
                     path,
                     "-e",
                     std::string("inject=write:") + c.inject};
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

// A table of a megabyte, in the kernel's form.
std::string megabyte_table() {
    std::string text;
    for (int i = 0; text.size() < std::size_t{1} << 20; ++i) {
        text += "  " + std::to_string(i) +
                ": 0100007F:0277 00000000:0000 0A 00000000:00000000\n";
    }
    return text;
}

// Standard output handed over in non-blocking mode, read by a reader that
// takes its time: the program waits for room rather than failing, and
// waits asleep: a write and a wait for each time the reader makes room,
// not a spin.
TEST(non_blocking_output, a_slow_reader_gets_every_byte) {
    SKIP_UNLESS_NAMESPACES();
    const std::string text = megabyte_table();
    temporary_directory net;
    net.write("tcp", text);

    enum kind { pipe_end, socket_end, terminal };
    const struct {
        const char* what;
        kind k;
    } cases[] = {{"a pipe", pipe_end},
                 {"a socket", socket_end},
                 {"a terminal", terminal}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        channel ends;
        if (c.k == pipe_end) {
            ends = make_pipe();
        } else if (c.k == socket_end) {
            ends = make_socket_pair();
        } else {
            ends.read.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
            ASSERT_GE(ends.read.get(), 0);
            ASSERT_EQ(grantpt(ends.read.get()), 0);
            ASSERT_EQ(unlockpt(ends.read.get()), 0);
            ends.write = open_file(ptsname(ends.read.get()), O_RDWR | O_NOCTTY);
            // Raw, so that the terminal passes the bytes on unchanged.
            termios t;
            ASSERT_EQ(tcgetattr(ends.write.get(), &t), 0);
            cfmakeraw(&t);
            ASSERT_EQ(tcsetattr(ends.write.get(), TCSANOW, &t), 0);
        }
        int w = ends.write.get();
        ASSERT_EQ(fcntl(w, F_SETFL, fcntl(w, F_GETFL) | O_NONBLOCK), 0);
        temporary_directory dir;
        const std::string log = dir.file("calls");
        options o;
        o.net_dir = net.path();
        o.out = given(ends.write);
        o.wrapper = {
            "strace", "-o",         log, "-e", "trace=write,poll,ppoll",
            "-e",     "signal=none"};
        process p = spawn(o);
        ends.write.reset();
        // A terminal says nothing of an end; the expected length is known.
        std::size_t reads = 0;
        std::string got =
            read_slowly(ends.read.get(), {.chunk = 65536,
                                          .pause_us = 2000,
                                          .until = text.size() + 1,
                                          .reads = &reads});
        result r = p.finish();
        expect_copied(r, got, text);

        // Each read makes room once, for a write that takes it, one that
        // finds no more and a wait; a wait that does not sleep is asked
        // again and again while the reader pauses.
        std::size_t calls = lines(read_file(log)).size();
        EXPECT_LT(calls, 6 * reads + 16)
            << "writes and waits while the reader read " << reads << " times";
    }
}

// Where standard output is a pipe shared with another writer, a wait that
// found room may still meet EAGAIN, the room taken first by the other: the
// program waits again.
TEST(non_blocking_output, would_block_after_a_wait_is_waited_on_again) {
    SKIP_IF_EMULATED("strace's injection counts the emulator's calls");
    channel p = make_pipe();
    int w = p.write.get();
    ASSERT_EQ(fcntl(w, F_SETFL, fcntl(w, F_GETFL) | O_NONBLOCK), 0);
    options o;
    o.out = given(p.write);
    o.wrapper = {"strace", "-o", "/dev/null", "-e",
                 "inject=write:error=EAGAIN:when=1..3"};
    o.time_limit_ms = 60'000;
    process running = spawn(o);
    p.write.reset();
    std::string got = read_slowly(p.read.get());
    result r = running.finish();
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(got.starts_with("  sl  local_address")) << got.substr(0, 80);
    EXPECT_TRUE(got.ends_with("\n\n"));
}

// A wait that fails is a failed write, reported, not room.
TEST(non_blocking_output, a_failed_wait_is_reported) {
    SKIP_IF_EMULATED("strace's injection counts the emulator's calls");
    channel p = make_pipe();
    fill_non_blocking(p.write);
    options o;
    o.out = given(p.write);
    o.wrapper = {"strace", "-o", "/dev/null", "-e",
                 "inject=poll,ppoll:error=ENOMEM"};
    o.time_limit_ms = 20'000;
    expect_failure_report(run(o), "write /dev/stdout: cannot allocate memory");
}

// A reader that goes away while the program waits for room: the run ends
// by SIGPIPE, as it would had the reader gone first, and does not hang.
TEST(non_blocking_output, a_reader_gone_while_waiting_ends_it_by_sigpipe) {
    for (const auto& c : inherited_sigpipe) {
        SCOPED_TRACE(c.what);
        channel p = make_pipe();
        fill_non_blocking(p.write);
        options o;
        o.out = given(p.write);
        o.sigpipe = c.state;
        o.time_limit_ms = 30'000;
        process running = spawn(o);
        p.write.reset();
        // Long enough for the program to be waiting: its table is read in
        // well under that.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.read.reset();
        result r = running.finish();
        EXPECT_TRUE(r.killed_by(SIGPIPE)) << r.describe();
        EXPECT_EQ(r.err, "");
    }
}

// Nothing the caller hands over but the table itself changes the output.
TEST(invariance, arguments_environment_and_input_change_nothing) {
    SKIP_UNLESS_NAMESPACES();
    temporary_directory net;
    net.write("tcp", "  sl  local_address\n   0: 0100007F:0277\n");
    temporary_directory missing;  // no table in it
    const std::string table = read_file(net.file("tcp"));
    const std::string report_line =
        "panic: open /proc/net/tcp: no such file or directory";

    channel never_closes = make_pipe();
    channel typed = make_pipe();
    ASSERT_EQ(write(typed.write.get(), "--help\n", 7), 7);
    typed.write.reset();

    const struct {
        const char* what;
        void (*apply)(options& o, int never_closes, int typed);
    } cases[] = {
        {"nothing", [](options&, int, int) {}},
        {"arguments",
         [](options& o, int, int) {
             o.args = {"--help", "-h", "-v", "/etc/passwd", "", "-"};
         }},
        {"locale and other settings",
         [](options& o, int, int) {
             o.env = {"LC_ALL=de_DE.UTF-8", "LANG=fr_FR.UTF-8",
                      "POSIXLY_CORRECT=1", "TZ=Asia/Tokyo", "COLUMNS=20"};
         }},
        {"an empty environment",
         [](options& o, int, int) { o.clear_environment = true; }},
        {"input that never ends",
         [](options& o, int never, int) { o.in = given(never); }},
        {"input with text in it",
         [](options& o, int, int t) { o.in = given(t); }},
        // The table's descriptor is then 0, the lowest free one.
        {"no standard input at all",
         [](options& o, int, int) { o.in = {stream::closed}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        options o;
        o.net_dir = net.path();
        c.apply(o, never_closes.read.get(), typed.read.get());
        result r = run(o);
        expect_copied(r, r.out, table);

        o.net_dir = missing.path();
        r = run(o);
        EXPECT_TRUE(r.exited_with(2)) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines(r.err).at(0), report_line);
    }
}

}  // namespace
