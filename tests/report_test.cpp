// SPDX-License-Identifier: MIT
// The failure report wherever the program runs: in a directory anyone can
// write to, built stripped or with its debug information apart, and with
// standard error in any state.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "run.hpp"

using namespace tcptable_test;

namespace {

const char* const missing_table =
    "open /proc/net/tcp: no such file or directory";

// Runs `program` where the table does not exist.
options failing(const temporary_directory& net,
                const std::string& program = binary) {
    options o;
    o.net_dir = net.path();
    o.program = program;
    return o;
}

// What a shell command printed; the test fails if it did not succeed.
std::string output_of(const std::string& command) {
    std::string text;
    // The commands are the test's own, binary tools on its own files.
    // NOLINTNEXTLINE(cert-env33-c)
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "popen: " << command;
        return text;
    }
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) {
        text.append(chunk, n);
    }
    EXPECT_EQ(pclose(p), 0) << command;
    return text;
}

// Files in the working directory named as a loaded module (the vDSO), a
// debug file or the source: none may be read, whatever they are.
TEST(failure_report, files_in_the_working_directory_change_nothing) {
    SKIP_UNLESS_ROOT();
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
        options o = failing(net);
        o.cwd = cwd.path();
        o.time_limit_ms = 30'000;
        expect_failure_report(run(o), missing_table);
    }
}

// The program as distributions ship it, stripped, with its debug
// information in a file of its own or not at all.
enum class debug_file { none, by_build_id, by_debuglink, beside_program };
struct build_case {
    const char* what;
    const char* strip;  // arguments of strip; none for the build as is
    debug_file debug;
    trace_kind kind;  // what the report's trace holds then
};
const build_case builds[] = {
    {"as built", nullptr, debug_file::none, trace_kind::with_places},
    {"strip --strip-debug", "--strip-debug", debug_file::none,
     trace_kind::names_only},
    {"strip --strip-all", "--strip-all", debug_file::none,
     trace_kind::names_only},
    {"stripped, debug file installed by build ID", "--strip-all",
     debug_file::by_build_id, trace_kind::with_places},
    {"stripped, debug file installed by debug link", "--strip-all",
     debug_file::by_debuglink, trace_kind::with_places},
    // Beside a program in a directory others may write to, such a file
    // could be anyone's.
    {"stripped, debug file only beside the program", "--strip-all",
     debug_file::beside_program, trace_kind::names_only},
};

// Makes the build of `c` in `dir`, its debug file installed under `debug`
// (to be seen as /usr/lib/debug), and returns the program's path.
std::string make_build(const build_case& c, const temporary_directory& dir,
                       const temporary_directory& debug) {
    if (c.strip == nullptr) {
        return binary;
    }
    std::string program = dir.file("tcptable");
    const std::string debug_info = dir.file("tcptable.debug");
    const std::string objcopy = std::string("'") + objcopy_tool + "' ";
    std::string commands = objcopy + "--only-keep-debug '" + binary + "' '" +
                           debug_info + "' && '" + strip_tool + "' " + c.strip +
                           " -o '" + program + "' '" + binary + "'";
    if (c.debug != debug_file::by_build_id) {
        commands += " && " + objcopy + "--remove-section=.note.gnu.build-id '" +
                    program + "' && cd '" + dir.path() + "' && " + objcopy +
                    "--add-gnu-debuglink=tcptable.debug tcptable";
    }
    output_of(commands);
    std::string installed;
    std::string name = "tcptable.debug";
    if (c.debug == debug_file::by_build_id) {
        const std::string id =
            output_of("readelf -n '" + std::string(binary) +
                      R"(' | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')");
        EXPECT_GT(id.size(), 3U) << "the program carries no build ID";
        installed = debug.path() + "/.build-id/" + id.substr(0, 2);
        name = id.substr(2, id.size() - 3) + ".debug";
    } else if (c.debug == debug_file::by_debuglink) {
        installed = debug.path() + dir.path();
    }
    if (!installed.empty()) {
        output_of("mkdir -p '" + installed + "' && cp '" + debug_info + "' '" +
                  installed + "/" + name + "'");
    }
    if (c.debug != debug_file::beside_program) {
        unlink(debug_info.c_str());
    }
    return program;
}

// A run of the build of `c`, made in `dir` with its debug files under
// `debug`, where the table does not exist.
options failing_build(const build_case& c, const temporary_directory& net,
                      const temporary_directory& dir,
                      const temporary_directory& debug) {
    options o = failing(net, make_build(c, dir, debug));
    o.debug_dir = debug.path();
    return o;
}

// The calls are named in every build; their places come with the debug
// information.
TEST(failure_report, names_the_calls_in_every_build) {
    SKIP_UNLESS_ROOT();
    for (const auto& c : builds) {
        SCOPED_TRACE(c.what);
        temporary_directory net;
        temporary_directory dir;
        temporary_directory debug;
        expect_failure_report(run(failing_build(c, net, dir, debug)),
                              missing_table, c.kind);
    }
}

// Every file the failing program opens once the table has failed: its own
// executable, and debug files under /usr/lib/debug where they exist.
TEST(failure_report, reads_no_file_but_its_own) {
    SKIP_UNLESS_ROOT();
    SKIP_IF_EMULATED(
        "strace sees the emulator's files, among them the program's "
        "executable, which the emulator opens for it");
    for (const auto& c : builds) {
        SCOPED_TRACE(c.what);
        temporary_directory net;
        temporary_directory dir;
        temporary_directory debug;
        options o = failing_build(c, net, dir, debug);
        std::string log = dir.file("files");
        o.wrapper = {"strace", "-f",          "-o", log,
                     "-e",     "trace=%file", "-e", "signal=none"};
        result r = run(o);
        EXPECT_TRUE(r.exited_with(2)) << r.describe();
        bool after_table = false;
        for (const std::string& l : lines(read_file(log))) {
            if (l.find("\"/proc/net/tcp\"") != std::string::npos) {
                after_table = true;
                continue;
            }
            bool opens = l.find("open(\"") != std::string::npos ||
                         l.find("openat(") != std::string::npos ||
                         l.find("openat2(") != std::string::npos;
            std::size_t quote = l.find('"');
            if (!after_table || !opens || quote == std::string::npos) {
                continue;
            }
            std::string path =
                l.substr(quote + 1, l.find('"', quote + 1) - quote - 1);
            EXPECT_TRUE(path == "/proc/self/exe" ||
                        path.starts_with("/usr/lib/debug/"))
                << "the report opened " << l;
        }
        EXPECT_TRUE(after_table) << "the table was never opened";
    }
}

// However standard error is, the outcome is the failure: exit status 2.
TEST(failure_report, standard_error_does_not_change_the_exit_status) {
    SKIP_UNLESS_ROOT();
    const struct {
        const char* what;
        // Opened for standard error; "" for none, null for a pipe whose
        // reader has gone.
        const char* device;
        pipe_signal sigpipe;
    } cases[] = {
        {"closed", "", pipe_signal::default_action},
        {"a full device", "/dev/full", pipe_signal::default_action},
        {"a pipe nobody reads", nullptr, pipe_signal::default_action},
        {"a pipe nobody reads, SIGPIPE ignored", nullptr, pipe_signal::ignored},
        {"a pipe nobody reads, SIGPIPE blocked", nullptr, pipe_signal::blocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_directory net;
        options o = failing(net);
        o.sigpipe = c.sigpipe;
        int fd = -1;
        if (c.device == nullptr) {
            int p[2];
            ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
            close(p[0]);
            fd = p[1];
        } else if (*c.device != '\0') {
            fd = open(c.device, O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << std::strerror(errno);
        }
        o.err = fd >= 0 ? fd : closed;
        result r = run(o);
        if (fd >= 0) {
            close(fd);
        }
        EXPECT_TRUE(r.exited_with(2)) << r.describe();
        EXPECT_EQ(r.out, "");
    }
}

// Standard error handed over in non-blocking mode, read slowly: the report
// arrives whole, as it would through a blocking one.
TEST(failure_report, reaches_a_slow_non_blocking_standard_error_whole) {
    SKIP_UNLESS_ROOT();
    temporary_directory net;
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // The smallest pipe the kernel makes, so that the report fills it.
    fcntl(p[1], F_SETPIPE_SZ, 1);
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    // Fill it, so that the program's first write would block.
    std::string filler(static_cast<std::size_t>(fcntl(p[1], F_GETPIPE_SZ)),
                       '#');
    ASSERT_EQ(write(p[1], filler.data(), filler.size()),
              static_cast<ssize_t>(filler.size()));
    options o = failing(net);
    o.err = p[1];
    process running = spawn(o);
    close(p[1]);
    result got;
    char chunk[64];
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ssize_t n = read(p[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got.err.append(chunk, static_cast<std::size_t>(n));
    }
    close(p[0]);
    result r = running.finish();
    ASSERT_TRUE(got.err.starts_with(filler));
    got.err.erase(0, filler.size());
    got.status = r.status;
    expect_failure_report(got, missing_table);
}

}  // namespace
