// SPDX-License-Identifier: MIT
// What is written, wherever standard output leads, and what cannot change
// it.

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "run.hpp"

using namespace tcptable_test;

namespace {

TEST(broken_pipe, ends_the_process_by_sigpipe_whatever_it_inherited) {
    const struct {
        const char* what;
        pipe_signal state;
    } cases[] = {
        {"default action", pipe_signal::default_action},
        {"ignored", pipe_signal::ignored},
        {"blocked", pipe_signal::blocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        close(p[0]);
        options o;
        o.out = p[1];
        o.sigpipe = c.state;
        result r = run(o);
        close(p[1]);
        EXPECT_TRUE(r.killed_by(SIGPIPE)) << r.describe();
        EXPECT_EQ(r.err, "");
    }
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
        int fd = -1;
        if (c.device != nullptr) {
            fd = open(c.device, c.flags | O_CLOEXEC);
            ASSERT_GE(fd, 0) << c.device << ": " << std::strerror(errno);
            o.out = fd;
        } else {
            o.out = closed;
        }
        result r = run(o);
        if (fd >= 0) {
            close(fd);
        }
        // Standard output is not captured here; the report is all there is.
        expect_failure_report(r, c.first_line);
    }
}

// What write(2) on standard output answers, made to differ from what it did:
// an interruption is asked again, a write that takes nothing is a failure.
TEST(write_failure, each_answer_of_the_write_is_taken_for_what_it_is) {
    const struct {
        const char* what;
        const char* inject;
        const char* first_line;  // of the report; null for a whole copy
    } cases[] = {
        {"interrupted before it took anything", "error=EINTR:when=1", nullptr},
        {"interrupted every time for a while", "error=EINTR:when=1..5",
         nullptr},
        {"would block on a file that never does", "error=EAGAIN:when=1",
         nullptr},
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

// Standard output handed over in non-blocking mode, read by a reader that
// takes its time: the program waits for room rather than failing.
TEST(non_blocking_output, a_slow_reader_gets_every_byte) {
    SKIP_UNLESS_ROOT();
    std::string text;
    for (int i = 0; text.size() < std::size_t{1} << 20; ++i) {
        text += "  " + std::to_string(i) +
                ": 0100007F:0277 00000000:0000 0A 00000000:00000000\n";
    }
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
        int reader = -1;
        int writer = -1;
        if (c.k == pipe_end) {
            int p[2];
            ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
            reader = p[0];
            writer = p[1];
        } else if (c.k == socket_end) {
            int s[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
            reader = s[0];
            writer = s[1];
        } else {
            reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            ASSERT_EQ(grantpt(reader), 0);
            ASSERT_EQ(unlockpt(reader), 0);
            writer = open(ptsname(reader), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            // Raw, so that the terminal passes the bytes on unchanged.
            termios t;
            ASSERT_EQ(tcgetattr(writer, &t), 0);
            cfmakeraw(&t);
            ASSERT_EQ(tcsetattr(writer, TCSANOW, &t), 0);
        }
        ASSERT_EQ(fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK),
                  0);
        options o;
        o.net_dir = net.path();
        o.out = writer;
        process p = spawn(o);
        close(writer);

        std::string got;
        char chunk[4096];
        // A terminal says nothing of an end; the expected length is known.
        while (got.size() < text.size() + 1) {
            ssize_t n = read(reader, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got.append(chunk, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        result r = p.finish();
        close(reader);
        expect_copied(r, got, text);
    }
}

// Nothing the caller hands over but the table itself changes the output.
TEST(invariance, arguments_environment_and_input_change_nothing) {
    SKIP_UNLESS_ROOT();
    temporary_directory net;
    net.write("tcp", "  sl  local_address\n   0: 0100007F:0277\n");
    temporary_directory missing;  // no table in it
    const std::string table = read_file(net.file("tcp"));
    const std::string report_line =
        "panic: open /proc/net/tcp: no such file or directory";

    int never_closes[2];
    ASSERT_EQ(pipe2(never_closes, O_CLOEXEC), 0);
    int typed[2];
    ASSERT_EQ(pipe2(typed, O_CLOEXEC), 0);
    ASSERT_EQ(write(typed[1], "--help\n", 7), 7);
    close(typed[1]);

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
         [](options& o, int never, int) { o.in = never; }},
        {"input with text in it", [](options& o, int, int t) { o.in = t; }},
        // The table's descriptor is then 0, the lowest free one.
        {"no standard input at all",
         [](options& o, int, int) { o.in = closed; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        options o;
        o.net_dir = net.path();
        c.apply(o, never_closes[0], typed[0]);
        result r = run(o);
        expect_copied(r, r.out, table);

        o.net_dir = missing.path();
        r = run(o);
        EXPECT_TRUE(r.exited_with(2)) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines(r.err).at(0), report_line);
    }
    close(never_closes[0]);
    close(never_closes[1]);
    close(typed[0]);
}

}  // namespace
