// SPDX-License-Identifier: MIT
// Runs the built tcptable as its users meet it: with chosen descriptors,
// signal state, limits and a replaced /proc, and collects what it wrote.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tcptable_test {

inline constexpr const char* binary = TCPTABLE_BINARY;
// Runs the program where it was built for another architecture; empty
// where it runs natively.
inline constexpr const char* emulator = TCPTABLE_EMULATOR;
inline constexpr bool emulated = *TCPTABLE_EMULATOR != '\0';
// Built for the program's target: prints what a report must say of the
// error its own open of the table meets, by that target's C library.
inline constexpr const char* describe = TCPTABLE_DESCRIBE;
// The binary tools for the program's target.
inline constexpr const char* strip_tool = TCPTABLE_STRIP;
// The program's source, whose lines a failure report names.
inline constexpr const char* source_file = TCPTABLE_SOURCE;

enum class pipe_signal { default_action, ignored, blocked };

// Standard output and error: captured in memory unless a descriptor is
// handed over.
inline constexpr int capture = -1;
inline constexpr int closed = -2;

struct options {
    // Inserted before the binary, e.g. strace and its arguments.
    std::vector<std::string> wrapper;
    // The program run; the one built unless set.
    std::string program = binary;
    std::vector<std::string> args;
    // The program is a tool of the build machine's, never emulated.
    bool tool = false;
    // When set, the process sees this directory as /proc/net, under a /proc
    // of its own in a private mount namespace.
    std::string net_dir;
    // A file bind-mounted over net_dir/tcp, which must exist; it is
    // resolved before /proc is replaced, so it may name the real /proc.
    std::string tcp_source;
    std::string cwd;  // the working directory; the test's own unless set
    int out = capture;
    int err = capture;
    int in = -1;  // -1: /dev/null; `closed` for none
    pipe_signal sigpipe = pipe_signal::default_action;
    bool unprivileged = false;  // run as nobody
    bool clear_environment = false;
    std::vector<std::string> env;  // added to the environment
    rlim_t address_space = RLIM_INFINITY;
    rlim_t open_files = RLIM_INFINITY;
    int netns = -1;  // a network namespace to enter
    // Past this the run is taken to hang, killed, and the test fails.
    int time_limit_ms = 300'000;
};

struct result {
    int status = 0;
    std::string out;
    std::string err;

    bool exited_with(int code) const;
    bool killed_by(int signal) const;
    // What the status looks like, for failure messages.
    std::string describe() const;
};

class process {
public:
    process() = default;
    process(process&& other) noexcept;
    process& operator=(process&& other) = delete;
    ~process();

    // Waits for the end, killing the process if it hangs.
    result finish();

    pid_t pid = -1;

private:
    friend process spawn(const options& o);
    int pidfd_ = -1;
    int out_ = -1;
    int err_ = -1;
    int time_limit_ms_ = 0;
};

process spawn(const options& o);
result run(const options& o);
// Runs with standard output a new regular file at `path`, which strace can
// name and which holds gibibytes, and reads it back into the result's `out`.
result run_writing_to(options o, const std::string& path);

// Runs a tool of the build machine's, found on PATH unless given by path,
// and fails the test unless it succeeds; returns what it printed.
std::string run_tool(const std::vector<std::string>& command);

bool is_root();

// strace and resource limits reach the emulator, not the program in it.
#define SKIP_IF_EMULATED(why)      \
    if (::tcptable_test::emulated) \
    GTEST_SKIP() << "cannot work under an emulator: " << why

// Sanitizers' runtimes reserve terabytes of address space and cannot start
// under a limit on it; an emulator reserves its guest's itself, so the
// limit does not reach the program.
#define SKIP_UNLESS_ADDRESS_SPACE_CAN_BE_LIMITED()                         \
    SKIP_IF_EMULATED(                                                      \
        "the emulator reserves the program's address space "               \
        "itself, so a limit on it does not reach the program");            \
    if (::tcptable_test::sanitized)                                        \
    GTEST_SKIP() << "the sanitizers' runtimes cannot start under a limit " \
                    "on the address space"

#define SKIP_UNLESS_ROOT()                                                \
    if (!::tcptable_test::is_root())                                      \
    GTEST_SKIP() << "needs root: the table is replaced inside a private " \
                    "mount namespace"

// A directory on tmpfs, removed with everything in it at the end of a test.
class temporary_directory {
public:
    temporary_directory();
    ~temporary_directory();
    temporary_directory(const temporary_directory&) = delete;
    temporary_directory& operator=(const temporary_directory&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const;
    void write(std::string_view name, std::string_view content,
               unsigned mode = 0444) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);

// Where the program's own calls on the table fall among the calls of their
// kind, as strace counts them for `when=`: a dynamic loader or a sanitizer's
// runtime makes calls of the same kinds at start-up.
struct table_calls {
    int open = 0;  // openat of /proc/net/tcp
    int stat = 0;  // newfstatat of its descriptor
    int read = 0;  // the first read of it
};
const table_calls& table_call_ordinals();

// An strace -e argument that injects `what` into the program's own call of
// the given kind ("openat", "newfstatat" or "read").
std::string inject_into_table_call(const std::string& call,
                                   const std::string& what);

// Sanitizer runtimes reserve terabytes of address space, so a limit on it
// cannot be tested there.
#ifdef TCPTABLE_SANITIZED
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
// A dynamically linked program needs descriptors before it can run at all.
#ifdef TCPTABLE_DYNAMIC
inline constexpr bool linked_dynamically = true;
#else
inline constexpr bool linked_dynamically = false;
#endif

// Whether the program is built for a 32-bit target.
bool program_is_32_bit();

// The text that a failure report names for an error number.
std::string expected_description(int number);

// The lines of a text, without their newlines.
std::vector<std::string> lines(std::string_view text);

// A successful copy: exit status 0, nothing on standard error, and
// `output` (what standard output received) exactly `content` and one
// newline. Compared whole, not printed: contents run to megabytes.
void expect_copied(const result& r, const std::string& output,
                   const std::string& content);

// A failure report as the program must give it: nothing on standard output,
// exit status 2, "panic: " and `first_line`, an empty line, and the active
// calls innermost first, each with its place in the source.
void expect_failure_report(const result& r, const std::string& first_line);

}  // namespace tcptable_test
