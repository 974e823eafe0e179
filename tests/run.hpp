// SPDX-License-Identifier: MIT
// Runs the built tcptable as its users meet it: with chosen descriptors,
// signal state, limits and a replaced /proc, and collects what it wrote.
// What needs privilege (a /proc of the program's own, a network namespace,
// capabilities dropped) is had in a user namespace where the tests do not
// run as root.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tcptable_test {

// The program under test and how it is run, as the build was configured.
// They are set in run.cpp alone, so that the other test sources compile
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
// The program's source, whose lines a failure report names.
extern const char* const source_file;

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

// The two ends of a pipe or a socket pair, both close-on-exec.
struct channel {
    unique_fd read;
    unique_fd write;
};
channel make_pipe();
channel make_socket_pair();
// A TCP connection over the loopback interface of a network namespace of
// its own, which has it up whatever the tests' own network is (a builder's
// may have none, or its loopback down): `read` is the end that accepted,
// `write` the one that connected. `before_connecting` is given the
// connecting end first, for what must be set before the connection is made,
// and says whether that could be.
channel loopback_connection(bool (*before_connecting)(int fd));
// Makes the write end of a pipe non-blocking, shrinks the pipe to the
// least the kernel allows and fills it with '#', so that the next write
// would block; returns how many bytes it took.
std::size_t fill_non_blocking(const unique_fd& write_end);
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
    // Whether it has ended, without waiting for it.
    bool ended() const;

    pid_t pid = -1;

private:
    friend process spawn(const options& o);
    unique_fd pidfd_;
    unique_fd out_;
    unique_fd err_;
    int time_limit_ms_ = 0;
};

process spawn(const options& o);
// Waits until `p`, or `in`, a process of its, sleeps in a call that does
// `what` (below), as the kernel shows the call a process is blocked in or
// held in by strace: under an emulator that is the emulator's call. Fails
// the test at once where `p` ends first or `in` is not there within a
// minute.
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
// Runs a tool of the build machine's, found on PATH unless given by path,
// and fails the test unless it succeeds; returns what it printed.
std::string run_tool(const std::vector<std::string>& command);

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

bool is_root();
// In a forked child, which it ends on failure: unless it runs as root,
// makes it root of a user namespace of its own, with the capabilities a
// namespace's root has over what that namespace owns.
void own_user_namespace_unless_root();
// Why this user cannot have a user namespace with a mount namespace in it,
// by the cause found (a chroot, a setting, a filter); empty where it can,
// and for root, who needs none.
const std::string& why_no_user_namespace();

// Each SKIP macro is one statement, safe wherever a statement is, in an if
// with an else or without: the skip's return is made inside a loop that
// runs once, so that no else can attach to the macro's own if. `why` is
// streamed, so it may be several parts with << between, and so it cannot
// be put in parentheses.
#define TCPTABLE_SKIP_IF(condition, why)                                  \
    do {                                                                  \
        if (condition) {                                                  \
            GTEST_SKIP() << why; /* NOLINT(bugprone-macro-parentheses) */ \
        }                                                                 \
    } while (false)

// strace and resource limits reach the emulator, not the program in it.
#define SKIP_IF_EMULATED(why)                          \
    TCPTABLE_SKIP_IF(::tcptable_test::emulated,        \
                     "cannot work under an emulator: " \
                         << why)  // NOLINT(bugprone-macro-parentheses)

// Sanitizers' runtimes reserve terabytes of address space and cannot start
// under a limit on it; an emulator reserves its guest's itself, so the
// limit does not reach the program.
#define SKIP_UNLESS_ADDRESS_SPACE_CAN_BE_LIMITED()                          \
    do {                                                                    \
        SKIP_IF_EMULATED(                                                   \
            "the emulator reserves the program's address space itself, so " \
            "a limit on it does not reach the program");                    \
        TCPTABLE_SKIP_IF(::tcptable_test::sanitized,                        \
                         "the sanitizers' runtimes cannot start under a "   \
                         "limit on the address space");                     \
    } while (false)

// What root does in namespaces of the system's, another user does in a
// user namespace of its own.
#define SKIP_UNLESS_NAMESPACES()                                            \
    TCPTABLE_SKIP_IF(!::tcptable_test::why_no_user_namespace().empty(),     \
                     "needs a user namespace, as it does not run as root, " \
                     "and cannot have one: "                                \
                         << ::tcptable_test::why_no_user_namespace())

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

// Why a test cannot have `memory` bytes of memory here, with `address_space`
// bytes of address space for the program, which inherits this process's
// limit on it: what it needs and what it found (the memory the kernel says
// is available, what each memory cgroup the test is in leaves under its
// limit, the limit on the address space); empty where it fits. Taken with
// one_at_a_time held, so that no other large test holds memory meanwhile.
std::string short_of_memory(std::uint64_t memory, std::uint64_t address_space);

#define SKIP_UNLESS_MEMORY(memory, address_space)                    \
    do {                                                             \
        const std::string short_of =                                 \
            ::tcptable_test::short_of_memory(memory, address_space); \
        TCPTABLE_SKIP_IF(!short_of.empty(), short_of);               \
    } while (false)

// strace put before the program: the one way the tests trace its system
// calls and put faults into them.

// What the program's system calls do. A C library makes one of several
// calls for each (the size of an open file is had by fstat, newfstatat,
// fstatat64 or statx, as the C library chooses); run.cpp holds the one list
// of which calls stand for what, so that a test names what is done, never
// the call one C library happens to make for it.
enum class call {
    open,
    size,  // of an open descriptor
    read,
    map,
    remap,
    unmap,
    heap,  // grown or shrunk
    close,
    write,
    wait,   // for a descriptor
    pause,  // on the clock, between waits
    signal_action,
    alternate_stack,
    exit,
};

// Whether `line`, one of strace's log, records a call that does `what`,
// with arguments that begin with `arguments`.
bool records(std::string_view line, call what, std::string_view arguments = {});
// The arguments of the call that `line` records, from after its '('.
std::string_view arguments_of(std::string_view line);
// The longest that the wait or pause `line` records was asked to last, in
// milliseconds, whichever call made it; -1 for no limit.
long wait_limit_ms(std::string_view line);

// Which of the program's uses of a call a fault goes into, as strace counts
// them, from 1: among every use of that call, or, where a path is named,
// among the uses that name that file, by its path or by a descriptor open
// on it. `made` is the call the program was seen to make for it; where it
// is empty, each of the calls that stand for it is counted on its own.
struct uses {
    int first = 1;
    int last = 0;  // 0: every use from `first` on
    std::string path{};
    std::string made{};
};
inline uses nth_use(int n) {
    return {n, n, {}, {}};
}
inline uses uses_naming(std::string path) {
    return {1, 0, std::move(path), {}};
}
// The program's own use of the table for `what`, or the use of the same
// call `later` uses after it: its open, the size of its descriptor, its
// first read, or the first mapping made once it is open, which is where a
// room for the table comes from. A dynamic loader or a sanitizer's runtime
// makes calls of the same kinds before the program's own, so where they
// fall, and which call the C library makes for each, is found in a first
// run under strace.
uses table_use(call what, int later = 0);

struct fault {
    call what;
    // What the call does instead, in strace's words: error=EIO, retval=0,
    // delay_enter=100ms, poke_exit=@arg3=...
    std::string answer;
    uses which;
};

// The program's query of the table's size made to answer that the table
// is a regular file of `size` bytes: what it writes is laid out for the
// call the program makes.
fault table_size_reported_as(std::uint64_t size);

// Each member has an initializer of its own, so that a designated
// initializer may leave any out without a warning.
struct tracing {
    // Where strace writes what it saw; nowhere unless set.
    std::string log = "/dev/null";
    // The calls it writes there; every call when empty.
    std::vector<call> traced{};
    // The program's children and threads too.
    bool follow_forks = false;
    std::vector<fault> faults{};
};

// The strace command line that does it, for `options::wrapper`, with
// signals left out of the log, since they would come between its calls.
// A fault aimed by order beside one aimed by path is an error: strace then
// sees only the uses that name a path, and would count the other's among
// those.
std::vector<std::string> strace(const tracing& t);

// Whether the program is built for a 32-bit target.
bool program_is_32_bit();

// What a failure report must say of each error number, by the target's own
// C library: the description helper's answer, one line a number.
std::vector<std::string> descriptions_of(const std::vector<int>& numbers);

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
