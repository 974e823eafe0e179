// SPDX-License-Identifier: MIT
#include "process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <utility>

namespace tcptable_test {

namespace {

// Starts a program in a forked child and collects its status, times and captured output. spawn
// makes a memory file for each captured stream and forks; the child sets itself up in exec_child
// and execs, while the parent keeps a process with the pid, a pidfd and those files. finish waits
// on the pidfd until the deadline, reaps the child and reads the files back. The child's setup is
// ordered: namespaces, working directory, descriptors, limits, signals, then exec. The expect
// functions at the end check a finished result through gtest.
void set_limit(int resource, rlim_t value, const char* what) {
    // RLIM_INFINITY, the default in options, leaves the inherited limit as it is; it does not
    // raise it.
    if (value == RLIM_INFINITY) {
        return;
    }
    // Soft and hard limit are set alike, so that an unprivileged program cannot raise the one back
    // up to the other.
    rlimit limit{value, value};
    if (setrlimit(resource, &limit) != 0) {
        child_failed(what);
    }
}

// The copy, unlike its source, stays open across the exec.
void move_descriptor(int from, int to) {
    if (dup2(from, to) < 0) {
        child_failed("dup2");
    }
}

// The null-terminated list of C strings that exec takes.
std::vector<char*> exec_list(std::vector<std::string>& words) {
    // The pointers lead into `words`, which must outlive the list and stay unchanged until exec.
    // Two words give three entries, the last one null.
    std::vector<char*> list(words.size() + 1, nullptr);
    std::transform(words.begin(), words.end(), list.begin(),
                   [](std::string& w) { return w.data(); });
    return list;
}

// The descriptor a child gives the program for `s`, or -1 for none;
// `captured` is the harness's own file for it.
int descriptor_for(const stream& s, int captured) {
    switch (s.what) {
        case stream::null_device:
            // Open for both reading and writing, so that it serves as input or as output.
            return open("/dev/null", O_RDWR | O_CLOEXEC);
        case stream::captured:
            return captured;
        case stream::closed:
            return -1;
        case stream::given:
            return s.fd;
    }
    return -1;
}

[[noreturn]] void exec_child(const options& o, int out, int err) {
    if (o.network_of > 0) {
        join_network_of(o.network_of);
    }
    // The user namespace comes before the mounts, since it is what gives a user other than root
    // the capability to make them.
    if (!o.net_dir.empty() || o.bound_by_file_modes) {
        own_user_namespace_unless_root();
    }
    if (!o.net_dir.empty()) {
        own_mount_namespace();
        replace_proc(o.net_dir, o.tcp_source);
    }
    if (o.bound_by_file_modes) {
        drop_file_mode_override();
    }
    // Done after /proc is replaced, so a directory under /proc is looked up in the new one.
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) {
        child_failed("chdir");
    }
    // Descriptors are moved above 2 first, so that none is overwritten
    // before it has been copied.
    const stream* streams[] = {&o.in, &o.out, &o.err};
    // There is no file for a captured standard input: asking for one gives -1 and ends the child
    // below.
    const int captured[] = {-1, out, err};
    int moved[3];
    for (int fd = 0; fd < 3; ++fd) {
        int from = descriptor_for(*streams[fd], captured[fd]);
        if (from < 0 && streams[fd]->what != stream::closed) {
            child_failed("open a standard descriptor");
        }
        // Takes the lowest free number from 10 up. If standard output is to be descriptor 5 and
        // standard error the test's 1, copying 5 straight to 1 would lose the old 1 before it
        // reached 2.
        moved[fd] = from >= 0 ? fcntl(from, F_DUPFD_CLOEXEC, 10) : -1;
        if (from >= 0 && moved[fd] < 0) {
            child_failed("fcntl F_DUPFD");
        }
    }
    for (int fd = 0; fd < 3; ++fd) {
        if (moved[fd] >= 0) {
            move_descriptor(moved[fd], fd);
        } else {
            // A stream marked closed must be closed here, or the program would inherit the test's
            // own.
            close(fd);
        }
    }
    // Only the three standard descriptors reach the program: an inherited
    // pipe end would keep a reader alive that the test means to be gone.
    syscall(SYS_close_range, 3U, ~0U, 0U);

    // The limits come after the descriptors are in place: with an open_files below 11, the copies
    // to 10 and above would be refused.
    set_limit(RLIMIT_AS, o.address_space, "setrlimit RLIMIT_AS");
    set_limit(RLIMIT_NOFILE, o.open_files, "setrlimit RLIMIT_NOFILE");

    // Both an ignored signal and the blocked mask survive exec. Each is therefore set in every
    // case, so that the state the test itself inherited does not reach the program.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    (void)signal(SIGPIPE,
                 o.sigpipe == pipe_signal::ignored ? SIG_IGN : SIG_DFL);
    sigprocmask(o.sigpipe == pipe_signal::blocked ? SIG_BLOCK : SIG_UNBLOCK,
                &pipe_only, nullptr);

    // The wrapper comes first and so runs the emulator, which in turn runs the program. Whichever
    // word is first is what gets executed.
    std::vector<std::string> words = o.wrapper;
    if (emulated && !o.tool) {
        words.emplace_back(emulator);
    }
    words.push_back(o.program);
    words.insert(words.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv = exec_list(words);

    std::vector<std::string> env_words;
    if (!o.clear_environment) {
        for (char** e = environ; *e != nullptr; ++e) {
            env_words.emplace_back(*e);
        }
    }
    env_words.insert(env_words.end(), o.env.begin(), o.env.end());
    if (sanitized && !o.wrapper.empty()) {
        // The leak checker cannot work in a process that strace traces.
        env_words.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    }
    // execvpe searches the PATH of this process, not the one in `envp`, so a wrapper is found even
    // when the environment is cleared.
    std::vector<char*> envp = exec_list(env_words);

    // A wrapper is found on PATH; the program itself is given by path.
    execvpe(argv[0], argv.data(), envp.data());
    // Reached only when exec fails, as it does not return otherwise.
    child_failed("exec");
}

}  // namespace

// The exit code has a meaning only after a normal exit, so a run killed by a signal matches no
// code, not even 0.
bool result::exited_with(int code) const {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool result::killed_by(int signal) const {
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

std::string result::describe() const {
    std::string text;
    if (WIFEXITED(status)) {
        text = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        text = std::string("killed by ") + strsignal(WTERMSIG(status));
    } else {
        text = "status " + std::to_string(status);
    }
    char times[96];
    (void)std::snprintf(times, sizeof times,
                        " after %.3f s, %.3f s of it on a CPU", wall_s, cpu_s);
    return text + times + "; standard error:\n" + err;
}

// The source's pid becomes -1; otherwise both destructors would kill and reap the same child.
process::process(process&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      pidfd_(std::move(other.pidfd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      started_(other.started_),
      time_limit_ms_(other.time_limit_ms_) {}

process::~process() {
    // Skipped once finish has reaped the child. The test also matters because kill with -1 signals
    // every process the user may signal.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// A pidfd turns readable when its process ends. The child is not reaped here, so finish can still
// collect its status.
bool process::ended() const {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

result process::finish() {
    result r;
    // Counted from the start of the run, not from this call, so time the test spends between spawn
    // and finish is part of the limit.
    const auto deadline = started_ + std::chrono::milliseconds(time_limit_ms_);
    pollfd p{pidfd_.get(), POLLIN, 0};
    int ready;
    do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is worked out anew after each interruption, so signals cannot stretch the
        // limit. A negative timeout would make poll wait forever: 1000 ms past the deadline, -1000
        // becomes 0.
        ready = poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        kill(pid, SIGKILL);
    }
    // wait4 for the CPU time, against the time by the clock: a wait that
    // spins spends the one as fast as the other.
    rusage usage{};
    if (wait4(pid, &r.status, 0, &usage) != pid) {
        fail_setup("wait4");
    }
    // Marks the child as reaped, since its number may now go to another process that the
    // destructor must not kill.
    pid = -1;
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                             started_)
                   .count();
    for (const timeval& t : {usage.ru_utime, usage.ru_stime}) {
        r.cpu_s += static_cast<double>(t.tv_sec) +
                   static_cast<double>(t.tv_usec) / 1e6;
    }
    // The child's writes moved the offset it shared with these.
    if (out_.get() >= 0) {
        lseek(out_.get(), 0, SEEK_SET);
        r.out = read_all(out_.get(), "standard output");
    }
    if (err_.get() >= 0) {
        lseek(err_.get(), 0, SEEK_SET);
        r.err = read_all(err_.get(), "standard error");
    }
    // Thrown only after the output is read, so that the message includes what the program wrote to
    // standard error.
    if (ready == 0) {
        throw std::runtime_error(
            "the program outlasted its time limit and was killed: " +
            r.describe());
    }
    return r;
}

process spawn(const options& o) {
    process p;
    if (o.out.what == stream::captured) {
        // A memory file, unlike a pipe, never fills up while nobody reads it, so the program
        // cannot block on a test that waits for its end.
        p.out_.reset(memfd_create("stdout", MFD_CLOEXEC));
        if (p.out_.get() < 0) {
            fail_setup("memfd_create");
        }
    }
    if (o.err.what == stream::captured) {
        p.err_.reset(memfd_create("stderr", MFD_CLOEXEC));
        if (p.err_.get() < 0) {
            fail_setup("memfd_create");
        }
    }
    p.time_limit_ms_ = o.time_limit_ms;
    // Taken before the fork, so the wall time includes the child's own setup before exec.
    p.started_ = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        fail_setup("fork");
    }
    if (pid == 0) {
        exec_child(o, p.out_.get(), p.err_.get());
    }
    // Stored before the pidfd is opened, so that `p` already owns the child if the next step
    // throws.
    p.pid = pid;
    p.pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (p.pidfd_.get() < 0) {
        fail_setup("pidfd_open");
    }
    return p;
}

result run(const options& o) {
    return spawn(o).finish();
}

result run_writing_to(options o, const std::string& path) {
    // O_EXCL refuses a path that already exists, so what is read back comes from this run alone.
    unique_fd out = open_file(path, O_WRONLY | O_CREAT | O_EXCL);
    // Only the descriptor's number is stored, so `out` has to stay open until the run is over.
    o.out = given(out);
    result r = run(o);
    r.out = read_file(path);
    return r;
}

std::string table_in(const network_namespace& ns) {
    options o;
    // Keeps cat from being run through the emulator, as it is a program of the build machine.
    o.tool = true;
    o.program = "cat";
    o.args = {"/proc/net/tcp"};
    o.network_of = ns.holder();
    result r = run(o);
    if (!r.exited_with(0)) {
        throw std::runtime_error("cat /proc/net/tcp: " + r.describe());
    }
    return r.out;
}

void expect_copied(const result& r, const std::string& output,
                   const std::string& content) {
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(output.size(), content.size() + 1);
    // The size is tested first, so that back() is never called on an empty output. For the content
    // "ab" only "ab" and a newline, three bytes, will pass.
    EXPECT_TRUE(output.size() == content.size() + 1 &&
                output.compare(0, content.size(), content) == 0 &&
                output.back() == '\n')
        << "the output is not the content and one newline";
}

void expect_failure_report(const result& r, const std::string& first_line) {
    EXPECT_TRUE(r.exited_with(2)) << r.describe();
    EXPECT_EQ(r.out, "");
    std::vector<std::string> report = lines(r.err);
    // A failed ASSERT returns from this function, which is what keeps the indexing after it within
    // bounds.
    ASSERT_GE(report.size(), 3U) << r.err;
    EXPECT_EQ(report[0], "panic: " + first_line);
    EXPECT_EQ(report[1], "");
    EXPECT_EQ(report[2], "trace of active calls, innermost first:");

    // Each call, and the line it names. That is the call it made to the next
    // inner one, and for the innermost, the line where the report is made.
    static const std::vector<std::string> source =
        lines(read_file(source_file));
    const struct {
        const char* function;
        const char* calls;
    } expected[] = {{"check", "report_and_exit("},
                    {"read_connections_file", "check("},
                    {"main", "read_connections_file()"}};
    // A tab, the function, then the file and line: check (main.cpp:42) yields "check" and "42".
    static const std::regex frame(R"(\t(\w+) \(main\.cpp:([0-9]+)\))");
    // Exactly three heading lines and three frames, six in all; an extra frame fails as a missing
    // one does.
    ASSERT_EQ(report.size(), 3 + std::size(expected)) << r.err;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const std::string& l = report[3 + i];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, frame)) << "frame line: " << l;
        EXPECT_EQ(m[1].str(), expected[i].function) << r.err;
        std::size_t line = std::stoul(m[2].str());
        ASSERT_TRUE(line >= 1 && line <= source.size()) << l;
        EXPECT_NE(source[line - 1].find(expected[i].calls), std::string::npos)
            << l << " names the line: " << source[line - 1];
    }
    EXPECT_EQ(r.err.back(), '\n');
}

}  // namespace tcptable_test
