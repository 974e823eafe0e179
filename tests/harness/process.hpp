// SPDX-License-Identifier: MIT
// Runs the built tcptable as its users meet it: with chosen descriptors,
// signal state, limits and a replaced /proc, and collects what it wrote.
// What needs privilege (a /proc of the program's own, a network namespace,
// capabilities dropped) is had in a user namespace where the tests do not
// run as root.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tcptable_test {

// The program under test and how it is run, as the build was configured.
// They are set in process.cpp alone, so that the other test sources compile
// the same for every build that tests another's binary (one for each
// architecture), and a compiler cache can spare compiling them again.
extern const char* const binary;
// Runs the program where it was built for another architecture; empty
// where it runs natively.
extern const char* const emulator;
extern const bool emulated;
// Built for the program's target: applies the rule for error descriptions
// through that target's own C library (describe.cpp).
extern const char* const describe;
// The strip of the program's target.
extern const char* const strip_tool;

// Sanitizer runtimes reserve terabytes of address space, so a limit on it
// cannot be tested there.
#ifdef TCPTABLE_SANITIZED
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
// A build that measures the tests' coverage writes its counts at the end of
// every run, through a descriptor and calls of its own.
#ifdef TCPTABLE_COVERAGE
inline constexpr bool measuring_coverage = true;
#else
inline constexpr bool measuring_coverage = false;
#endif
// A dynamically linked program needs descriptors before it can run at all.
#ifdef TCPTABLE_DYNAMIC
inline constexpr bool linked_dynamically = true;
#else
inline constexpr bool linked_dynamically = false;
#endif

// Owns a descriptor, closed when it goes.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The two ends of a pipe or a socket pair, both close-on-exec: what is
// written to `write` is read from `read`.
struct channel {
    unique_fd read;
    unique_fd write;
};
channel make_pipe();
channel make_socket_pair();
// The test's own setup failed, so that no outcome of the program is known:
// throws, saying what failed and why.
[[noreturn]] void fail_setup(const std::string& what);
void make_non_blocking(const unique_fd& fd);
// Shrinks a pipe to the least the kernel allows, a page, so that one
// page fills it.
void shrink_pipe(const unique_fd& fd);
// Makes an output non-blocking and writes '#' to it until it takes no
// more, and again once its buffers have settled: a terminal moves what it
// holds between two buffers a moment after the write. Returns how much it
// took.
std::size_t fill_until_full(const unique_fd& fd);
// Reads `fd` a chunk at a time, pausing before each read, until its end or
// until `until` bytes have come (a terminal tells of no end); counts the
// reads in `reads` where given.
struct slow_reader {
    std::size_t chunk = 4096;
    int pause_us = 200;
    std::size_t until = SIZE_MAX;
    std::size_t* reads = nullptr;
};
std::string read_slowly(int fd, const slow_reader& how = {});
// Opens `path`, failing the test's setup when it cannot be.
unique_fd open_file(const std::string& path, int flags, unsigned mode = 0644);

// What one of the program's standard descriptors is.
struct stream {
    enum kind { null_device, captured, closed, given };
    kind what;
    int fd = -1;  // for `given`: the test's descriptor, copied to the program
};
inline stream given(int fd) {
    return {stream::given, fd};
}
inline stream given(const unique_fd& fd) {
    return given(fd.get());
}

enum class pipe_signal { default_action, ignored, blocked };
// Every state of SIGPIPE the program may inherit.
inline constexpr struct {
    const char* what;
    pipe_signal state;
} inherited_sigpipe[] = {
    {"default action", pipe_signal::default_action},
    {"ignored", pipe_signal::ignored},
    {"blocked", pipe_signal::blocked},
};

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
    // Without the capabilities that override file modes, so that a file's
    // mode is what decides.
    bool bound_by_file_modes = false;
    // A process whose network namespace the program joins.
    pid_t network_of = -1;
    std::string cwd;  // the working directory; the test's own unless set
    stream in{stream::null_device};
    stream out{stream::captured};
    stream err{stream::captured};
    pipe_signal sigpipe = pipe_signal::default_action;
    bool clear_environment = false;
    std::vector<std::string> env;  // added to the environment
    rlim_t address_space = RLIM_INFINITY;
    rlim_t open_files = RLIM_INFINITY;
    // Past this the run is taken to hang, killed, and the test fails.
    int time_limit_ms = 300'000;
};

// Everything a test reads of a run.
struct result {
    int status = 0;     // as waitpid gives it
    std::string out;    // what went to a captured standard output
    std::string err;    // and to a captured standard error
    double wall_s = 0;  // from the start to the end, by the clock
    // The CPU time it used, in user and kernel mode, with its children's.
    double cpu_s = 0;

    bool exited_with(int code) const;
    bool killed_by(int signal) const;
    // What the status and times look like, for failure messages.
    std::string describe() const;
};

class process {
public:
    process() = default;
    process(process&& other) noexcept;
    process& operator=(process&& other) = delete;
    ~process();

    // Waits for the end, killing a run that outlasts its time limit, and
    // then fails the test.
    result finish();
    // Whether it has ended, without waiting for it.
    bool ended() const;
    // When it was started, by the steady clock.
    std::chrono::steady_clock::time_point started() const { return started_; }

    pid_t pid = -1;

private:
    friend process spawn(const options& o);
    unique_fd pidfd_;
    unique_fd out_;
    unique_fd err_;
    std::chrono::steady_clock::time_point started_;
    int time_limit_ms_ = 0;
};

process spawn(const options& o);
// Waits until `p`, or `in`, a process of its, sleeps in a call that does
// `what` (strace.hpp), as the kernel shows the call a process is blocked in
// or held in by strace: under an emulator that is the emulator's call.
// Fails the test at once where `p` ends first or `in` is not there within
// a minute.
enum class call;
void wait_until_blocked_in(const process& p, call what, pid_t in = -1);
// The program that strace, run as `p`, traces: the child of strace's that
// runs it, once it does (strace may try out the kernel first with
// children of its own).
pid_t traced_program(const process& p);
result run(const options& o);
// Runs with standard output a new regular file at `path`, which strace can
// name and which holds gibibytes, and reads it back into the result's `out`.
result run_writing_to(options o, const std::string& path);
bool is_root();
// In a forked child, where nothing can be reported but the exit status:
// says on standard error what failed and why, and ends the child.
[[noreturn]] void child_failed(const char* what);

// A network namespace of its own, with its loopback up whatever the
// tests' own network is (a builder's may have none, or its loopback down),
// held by a process that stays in it until the end of the test; the
// program joins it through options::network_of. `inside` runs in that
// process once it is in the namespace, makes what the test needs there
// (listeners, a connection) and returns the descriptors to hand over to the
// test, at most four; it ends the process by child_failed where it cannot.
class network_namespace {
public:
    explicit network_namespace(
        const std::function<std::vector<int>()>& inside = {});
    ~network_namespace();
    network_namespace(const network_namespace&) = delete;
    network_namespace& operator=(const network_namespace&) = delete;

    pid_t holder() const { return holder_; }
    // What `inside` returned, in its order.
    std::vector<unique_fd>& handed_over() { return handed_over_; }
    // The table as the kernel gives it to the program: read, as the
    // program does, from inside the namespaces it joins, since the uid
    // column reads through the reader's user namespace.
    std::string table() const;

private:
    pid_t holder_ = -1;
    std::vector<unique_fd> handed_over_;
};

// Why a test cannot run here. Every skip's reason begins with its cause's
// tag in brackets (process.cpp's tag_of names each: "[emulator]",
// "[user-namespace]"), then a space and what was missing, so that a reader
// of the results tells the causes apart by the tag alone; valgrind.sh,
// which CTest runs beside the suite, begins its own with "[valgrind] ".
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
// What root does in namespaces of the system's, another user does in a
// user namespace of its own.
reason_to_skip unless_user_namespace();
// Sanitizers' runtimes reserve terabytes of address space and cannot start
// under a limit on it; an emulator reserves its guest's itself, so the
// limit does not reach the program.
reason_to_skip unless_address_space_can_be_limited();
// Where a test cannot have `memory` bytes of memory here, with
// `address_space` bytes of address space for the program, which inherits
// this process's limit on it: what it needs and what it found (the memory
// the kernel says is available, what each memory cgroup the test is in
// leaves under its limit, the limit on the address space). Asked with
// one_at_a_time held, so that no other large test holds memory meanwhile.
reason_to_skip unless_memory(std::uint64_t memory, std::uint64_t address_space);

// The one way a test skips: one statement, safe wherever a statement is,
// in an if with an else or without, since the skip's return is made inside
// a loop that runs once.
#define TCPTABLE_SKIP(reason)                                               \
    do {                                                                    \
        if (const ::tcptable_test::reason_to_skip skipped_for = (reason)) { \
            GTEST_SKIP() << *skipped_for;                                   \
        }                                                                   \
    } while (false)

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

// Held by a test that needs gibibytes of memory while it runs, so that
// suites run side by side on one machine (as CI runs them, also in other
// roots that share this machine's /dev/shm) take turns at it, rather than
// all run out of memory at once.
class one_at_a_time {
public:
    one_at_a_time();
    one_at_a_time(const one_at_a_time&) = delete;
    one_at_a_time& operator=(const one_at_a_time&) = delete;

private:
    unique_fd lock_;
};

// The lines of a text, without their newlines.
std::vector<std::string> lines(std::string_view text);

// The first line of the report, after its "panic: ", where the table does
// not exist.
inline constexpr const char* missing_table =
    "open /proc/net/tcp: no such file or directory";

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
