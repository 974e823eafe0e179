// SPDX-License-Identifier: MIT
// Runs the built tcptable as its users meet it, and collects what it wrote. It
// chooses its descriptors, signal state and limits, and replaces its /proc. The
// layer above the namespaces; strace.hpp is the one above it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "build.hpp"
#include "files.hpp"
#include "namespaces.hpp"

namespace tcptable_test {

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
result run(const options& o);
// Runs with standard output a new regular file at `path`, which strace can name
// and which holds gibibytes. Reads it back into the result's `out`.
result run_writing_to(options o, const std::string& path);
// The table as the kernel gives it to the program in `ns`. It is read as the
// program reads it, from inside the namespaces it joins. The uid column reads
// through the reader's user namespace.
std::string table_in(const network_namespace& ns);
// The first line of the report, after its "panic: ", where the table does
// not exist.
inline constexpr const char* missing_table =
    "open /proc/net/tcp: no such file or directory";

// A successful copy: exit status 0, nothing on standard error, and
// `output` (what standard output received) exactly `content` and one
// newline. Compared whole, not printed: contents run to megabytes.
void expect_copied(const result& r, const std::string& output,
                   const std::string& content);

// A failure report as tcptable(1) says it must be, with `first_line` after its
// "panic: ", and nothing on standard output.
void expect_failure_report(const result& r, const std::string& first_line);

}  // namespace tcptable_test
