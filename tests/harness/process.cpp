// SPDX-License-Identifier: MIT
#include "process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace tcptable_test {

const char* const binary = TCPTABLE_BINARY;
const char* const emulator = TCPTABLE_EMULATOR;
const bool emulated = *TCPTABLE_EMULATOR != '\0';
const char* const describe = TCPTABLE_DESCRIBE;
const char* const strip_tool = TCPTABLE_STRIP;
// The program's source, whose lines a failure report names.
const char* const source_file = TCPTABLE_SOURCE;

// In a forked child, which it ends on failure: unless it runs as root,
// makes it root of a user namespace of its own, with the capabilities a
// namespace's root has over what that namespace owns.
void own_user_namespace_unless_root();
// Why this user cannot have a user namespace with a mount namespace in it,
// by the cause found (a chroot, a setting, a filter); empty where it can,
// and for root, who needs none.
const std::string& why_no_user_namespace();

// This machine's numbers for the calls that do `what`, from strace.cpp's list.
std::vector<long> numbers_of(call what);

void child_failed(const char* what) {
    // The number too, after a tab, for the probe that reads it back.
    int number = errno;
    dprintf(STDERR_FILENO, "test harness: %s: %s\t%d\n", what,
            std::strerror(number), number);
    _exit(125);
}

void fail_setup(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

namespace {

// Reads from the descriptor's offset to its end; `what` names it in errors.
std::string read_all(int fd, const std::string& what) {
    std::string text;
    // A file's size is known, and it may be a gibibyte: room for all of
    // it at once spares copying it over as it grows.
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        text.reserve(static_cast<std::size_t>(status.st_size));
    }
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail_setup("read " + what);
        }
        if (n == 0) {
            return text;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

void write_in_child(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) !=
                      static_cast<ssize_t>(text.size())) {
        child_failed(("write " + path).c_str());
    }
    close(fd);
}

// Makes this process root of a user namespace of its own, as whoever it
// was outside: it then has the capabilities a namespace's root has, over
// what that namespace owns.
void own_user_namespace() {
    std::string uid = std::to_string(geteuid());
    std::string gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER) != 0) {
        child_failed("unshare CLONE_NEWUSER");
    }
    write_in_child("/proc/self/setgroups", "deny");
    write_in_child("/proc/self/uid_map", "0 " + uid + " 1");
    write_in_child("/proc/self/gid_map", "0 " + gid + " 1");
}

void make_private(const char* mount_point) {
    if (mount(nullptr, mount_point, nullptr, MS_REC | MS_PRIVATE, nullptr) !=
        0) {
        child_failed(
            ("mount --make-rprivate " + std::string(mount_point)).c_str());
    }
}

// A mount namespace of its own, in which the mounts that the run makes
// reach no other. Each mount that the run mounts on is made private before
// it is mounted on, rather than the whole tree at once from /: in a chroot,
// / is not the root of a mount, and the mount it lies in cannot be named.
void own_mount_namespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        child_failed("unshare CLONE_NEWNS");
    }
    make_private("/proc");
}

void replace_proc(const options& o) {
    // Both are taken before /proc is covered: the file put over the
    // table's may be one of the real /proc's. The rest of /proc is the
    // real one too: the runtimes of a sanitized build read the program's
    // own maps through /proc/self, and a leak checker looks itself up by
    // number, which stays what it is across the exec.
    int tcp = -1;
    if (!o.tcp_source.empty()) {
        tcp = open_tree(AT_FDCWD, o.tcp_source.c_str(),
                        OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
        if (tcp < 0) {
            child_failed(("open_tree " + o.tcp_source).c_str());
        }
    }
    int real = open_tree(AT_FDCWD, "/proc",
                         OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
    if (real < 0) {
        child_failed("open_tree /proc");
    }
    if (mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") != 0) {
        child_failed("mount tmpfs on /proc");
    }
    if (mkdir("/proc/net", 0755) != 0 || mkdir("/proc/.host", 0555) != 0) {
        child_failed("mkdir in /proc");
    }
    // A copy of the net directory's mount, which shares what is mounted on
    // it with the original until it is made private.
    if (mount(o.net_dir.c_str(), "/proc/net", nullptr, MS_BIND | MS_REC,
              nullptr) != 0) {
        child_failed("bind the net directory");
    }
    make_private("/proc/net");
    if (tcp >= 0) {
        if (move_mount(tcp, "", AT_FDCWD, "/proc/net/tcp",
                       MOVE_MOUNT_F_EMPTY_PATH) != 0) {
            child_failed("mount over /proc/net/tcp");
        }
        close(tcp);
    }
    std::string own = std::to_string(getpid());
    if (move_mount(real, "", AT_FDCWD, "/proc/.host",
                   MOVE_MOUNT_F_EMPTY_PATH) != 0 ||
        symlink(".host/self", "/proc/self") != 0 ||
        symlink((".host/" + own).c_str(), ("/proc/" + own).c_str()) != 0) {
        child_failed("put the real /proc under /proc/.host");
    }
    close(real);
}

// Whatever user the program runs as, root of a namespace or not, a file's
// mode then decides whether it may read it: the capabilities that would
// override it are gone from what the exec can give.
void drop_file_mode_override() {
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            child_failed("prctl PR_CAPBSET_DROP");
        }
    }
}

// Joins the network namespace of `holder`, and first the user namespace
// that owns it where it is not the initial one.
void join_network_of(pid_t holder) {
    std::string dir = "/proc/" + std::to_string(holder) + "/ns/";
    int user = open((dir + "user").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat theirs;
    struct stat mine;
    if (user < 0 || fstat(user, &theirs) != 0 ||
        stat("/proc/self/ns/user", &mine) != 0) {
        child_failed("open the holder's user namespace");
    }
    if (theirs.st_ino != mine.st_ino && setns(user, CLONE_NEWUSER) != 0) {
        child_failed("setns CLONE_NEWUSER");
    }
    close(user);
    int net = open((dir + "net").c_str(), O_RDONLY | O_CLOEXEC);
    if (net < 0 || setns(net, CLONE_NEWNET) != 0) {
        child_failed("setns CLONE_NEWNET");
    }
    close(net);
}

void set_limit(int resource, rlim_t value, const char* what) {
    if (value == RLIM_INFINITY) {
        return;
    }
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
    if (!o.net_dir.empty() || o.bound_by_file_modes) {
        own_user_namespace_unless_root();
    }
    if (!o.net_dir.empty()) {
        own_mount_namespace();
        replace_proc(o);
    }
    if (o.bound_by_file_modes) {
        drop_file_mode_override();
    }
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) {
        child_failed("chdir");
    }
    // Descriptors are moved above 2 first, so that none is overwritten
    // before it has been copied.
    const stream* streams[] = {&o.in, &o.out, &o.err};
    const int captured[] = {-1, out, err};
    int moved[3];
    for (int fd = 0; fd < 3; ++fd) {
        int from = descriptor_for(*streams[fd], captured[fd]);
        if (from < 0 && streams[fd]->what != stream::closed) {
            child_failed("open a standard descriptor");
        }
        moved[fd] = from >= 0 ? fcntl(from, F_DUPFD_CLOEXEC, 10) : -1;
        if (from >= 0 && moved[fd] < 0) {
            child_failed("fcntl F_DUPFD");
        }
    }
    for (int fd = 0; fd < 3; ++fd) {
        if (moved[fd] >= 0) {
            move_descriptor(moved[fd], fd);
        } else {
            close(fd);
        }
    }
    // Only the three standard descriptors reach the program: an inherited
    // pipe end would keep a reader alive that the test means to be gone.
    syscall(SYS_close_range, 3U, ~0U, 0U);

    set_limit(RLIMIT_AS, o.address_space, "setrlimit RLIMIT_AS");
    set_limit(RLIMIT_NOFILE, o.open_files, "setrlimit RLIMIT_NOFILE");

    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    (void)signal(SIGPIPE,
                 o.sigpipe == pipe_signal::ignored ? SIG_IGN : SIG_DFL);
    sigprocmask(o.sigpipe == pipe_signal::blocked ? SIG_BLOCK : SIG_UNBLOCK,
                &pipe_only, nullptr);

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
    std::vector<char*> envp = exec_list(env_words);

    // A wrapper is found on PATH; the program itself is given by path.
    execvpe(argv[0], argv.data(), envp.data());
    child_failed("exec");
}

}  // namespace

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

void unique_fd::reset(int fd) {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

channel make_pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        fail_setup("pipe2");
    }
    return {unique_fd(p[0]), unique_fd(p[1])};
}

channel make_socket_pair() {
    int s[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) {
        fail_setup("socketpair");
    }
    return {unique_fd(s[0]), unique_fd(s[1])};
}

namespace {

// The holder's one message, which says that what the test needs in the
// namespace is there: a byte, and the descriptors it hands over.
struct handing_over {
    static constexpr std::size_t most = 4;

    handing_over() {
        header.msg_iov = &one;
        header.msg_iovlen = 1;
        header.msg_control = room;
        header.msg_controllen = sizeof room;
    }
    handing_over(const handing_over&) = delete;
    handing_over& operator=(const handing_over&) = delete;

    alignas(cmsghdr) char room[CMSG_SPACE(most * sizeof(int))] = {};
    char byte = 'y';
    iovec one{&byte, 1};
    msghdr header{};
};

[[noreturn]] void hold_network_namespace(
    int to, const std::function<std::vector<int>()>& inside) {
    // It outlives what the test closes to end a reader or a writer, so it
    // keeps none of the test's descriptors.
    syscall(SYS_close_range, 3U, static_cast<unsigned>(to) - 1, 0U);
    syscall(SYS_close_range, static_cast<unsigned>(to) + 1, ~0U, 0U);
    own_user_namespace_unless_root();
    if (unshare(CLONE_NEWNET) != 0) {
        child_failed("unshare CLONE_NEWNET");
    }
    // A descriptor for each of what `inside` makes: thousands of listeners.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
        child_failed("setrlimit RLIMIT_NOFILE");
    }
    int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP;
    if (control < 0 || ioctl(control, SIOCSIFFLAGS, &lo) != 0) {
        child_failed("bring the loopback up");
    }
    close(control);
    const std::vector<int> handed = inside ? inside() : std::vector<int>();
    handing_over message;
    if (handed.size() > handing_over::most) {
        errno = E2BIG;
        child_failed("hand over the descriptors");
    }
    if (handed.empty()) {
        message.header.msg_control = nullptr;
        message.header.msg_controllen = 0;
    } else {
        message.header.msg_controllen = CMSG_SPACE(handed.size() * sizeof(int));
        cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(handed.size() * sizeof(int));
        std::memcpy(CMSG_DATA(rights), handed.data(),
                    handed.size() * sizeof(int));
    }
    if (sendmsg(to, &message.header, 0) != 1) {
        child_failed("say the network namespace is ready");
    }
    // The test's now, to close when it means to.
    for (int fd : handed) {
        close(fd);
    }
    close(to);
    for (;;) {
        pause();
    }
}

}  // namespace

network_namespace::network_namespace(
    const std::function<std::vector<int>()>& inside) {
    channel ready = make_socket_pair();
    holder_ = fork();
    if (holder_ < 0) {
        fail_setup("fork");
    }
    if (holder_ == 0) {
        ready.read.reset();
        hold_network_namespace(ready.write.get(), inside);
    }
    ready.write.reset();
    handing_over message;
    ssize_t got;
    do {
        got = recvmsg(ready.read.get(), &message.header, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got != 1) {
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
        throw std::runtime_error(
            "no network namespace could be set up; the harness said why on "
            "standard error");
    }
    for (cmsghdr* rights = CMSG_FIRSTHDR(&message.header); rights != nullptr;
         rights = CMSG_NXTHDR(&message.header, rights)) {
        if (rights->cmsg_level != SOL_SOCKET ||
            rights->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const std::size_t count =
            (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(rights) + i * sizeof(int), sizeof fd);
            handed_over_.emplace_back(fd);
        }
    }
}

network_namespace::~network_namespace() {
    if (holder_ > 0) {
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
    }
}

std::string network_namespace::table() const {
    options o;
    o.tool = true;
    o.program = "cat";
    o.args = {"/proc/net/tcp"};
    o.network_of = holder_;
    result r = run(o);
    if (!r.exited_with(0)) {
        throw std::runtime_error("cat /proc/net/tcp: " + r.describe());
    }
    return r.out;
}

void make_non_blocking(const unique_fd& fd) {
    if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
        fail_setup("fcntl F_SETFL");
    }
}

void shrink_pipe(const unique_fd& fd) {
    if (fcntl(fd.get(), F_SETPIPE_SZ, 1) < 0) {
        fail_setup("fcntl F_SETPIPE_SZ");
    }
}

std::size_t fill_until_full(const unique_fd& fd) {
    make_non_blocking(fd);
    const std::string filler(4096, '#');
    std::size_t taken = 0;
    for (int round = 0; round < 2; ++round) {
        for (;;) {
            ssize_t n = write(fd.get(), filler.data(), filler.size());
            if (n < 0 && errno == EAGAIN) {
                break;
            }
            if (n <= 0) {
                fail_setup("fill");
            }
            taken += static_cast<std::size_t>(n);
            // No buffer of a pipe, socket or terminal is this large; one
            // that takes it discards what it is given.
            if (taken > std::size_t{64} << 20) {
                throw std::runtime_error("the descriptor never fills");
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return taken;
}

std::string read_slowly(int fd, const slow_reader& how) {
    std::string text;
    std::string chunk(how.chunk, '\0');
    std::size_t reads = 0;
    while (text.size() < how.until) {
        std::this_thread::sleep_for(std::chrono::microseconds(how.pause_us));
        ssize_t n = read(fd, chunk.data(),
                         std::min(chunk.size(), how.until - text.size()));
        ++reads;
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (how.reads != nullptr) {
        *how.reads = reads;
    }
    return text;
}

unique_fd open_file(const std::string& path, int flags, unsigned mode) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
        fail_setup("open " + path);
    }
    return unique_fd(fd);
}

process::process(process&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      pidfd_(std::move(other.pidfd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      started_(other.started_),
      time_limit_ms_(other.time_limit_ms_) {}

process::~process() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool process::ended() const {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

result process::finish() {
    result r;
    const auto deadline = started_ + std::chrono::milliseconds(time_limit_ms_);
    pollfd p{pidfd_.get(), POLLIN, 0};
    int ready;
    do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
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
    p.started_ = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        fail_setup("fork");
    }
    if (pid == 0) {
        exec_child(o, p.out_.get(), p.err_.get());
    }
    p.pid = pid;
    p.pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (p.pidfd_.get() < 0) {
        fail_setup("pidfd_open");
    }
    return p;
}

void wait_until_blocked_in(const process& p, call what, pid_t in) {
    const std::vector<long> numbers = numbers_of(what);
    const std::string path =
        "/proc/" + std::to_string(in > 0 ? in : p.pid) + "/syscall";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        if (p.ended()) {
            throw std::runtime_error("the program ended before it waited");
        }
        // The call's number and its arguments, or "running".
        unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            fail_setup("open " + path);
        }
        std::string shown = read_all(fd.get(), path);
        char* end = nullptr;
        long number = std::strtol(shown.c_str(), &end, 10);
        if (end != shown.c_str() && std::find(numbers.begin(), numbers.end(),
                                              number) != numbers.end()) {
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(
                "the program never waited; the kernel shows it in " + shown);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

pid_t traced_program(const process& p) {
    const std::string children_path = "/proc/" + std::to_string(p.pid) +
                                      "/task/" + std::to_string(p.pid) +
                                      "/children";
    // The command line of a process that runs the program begins with it.
    const std::string runs_it = std::string(binary) + '\0';
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        if (p.ended()) {
            throw std::runtime_error("strace ended before the program ran");
        }
        unique_fd children(open(children_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (children.get() < 0) {
            fail_setup("open " + children_path);
        }
        std::istringstream pids(read_all(children.get(), children_path));
        for (pid_t child; pids >> child;) {
            const std::string path =
                "/proc/" + std::to_string(child) + "/cmdline";
            // One that has gone meanwhile, before the open or between the
            // open and the read (ESRCH), is not it.
            unique_fd command(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            char shown[PATH_MAX + 1];
            ssize_t n = command.get() < 0
                            ? -1
                            : read(command.get(), shown, sizeof shown);
            if (n > 0 && std::string_view(shown, static_cast<std::size_t>(n))
                             .starts_with(runs_it)) {
                return child;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("strace never ran the program");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

result run(const options& o) {
    return spawn(o).finish();
}

result run_writing_to(options o, const std::string& path) {
    unique_fd out = open_file(path, O_WRONLY | O_CREAT | O_EXCL);
    o.out = given(out);
    result r = run(o);
    r.out = read_file(path);
    return r;
}

bool is_root() {
    return geteuid() == 0;
}

void own_user_namespace_unless_root() {
    if (!is_root()) {
        own_user_namespace();
    }
}

namespace {

// The first line of a file, or "" where it cannot be read.
std::string first_line_of(const char* path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Whether this process's / is the root of a mount; a chroot's is not.
bool root_is_a_mount() {
    struct statx status {};
    return statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &status) != 0 ||
           (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Why the kernel refused `step` of making a user namespace with the error
// `number`: the first setting or circumstance found that explains it.
std::string cause_of_refusal(const std::string& step, int number) {
    std::string failed = step + ": " + std::strerror(number);
    if (step == "unshare CLONE_NEWUSER" && number == EPERM) {
        if (first_line_of("/proc/sys/kernel/unprivileged_userns_clone") ==
            "0") {
            return "kernel.unprivileged_userns_clone is 0, which allows "
                   "them to root only (" +
                   failed + ")";
        }
        if (!root_is_a_mount()) {
            return "the tests run in a chroot (its / is not the root of a "
                   "mount), where the kernel allows no process a user "
                   "namespace (" +
                   failed + ")";
        }
        std::ifstream status("/proc/self/status");
        for (std::string l; std::getline(status, l);) {
            if (l.starts_with("Seccomp:") && l.find('2') != std::string::npos) {
                return "this process runs under a seccomp filter, as a "
                       "container's processes do, which may refuse it (" +
                       failed + ")";
            }
        }
    }
    if (step == "unshare CLONE_NEWUSER" && number == ENOSPC) {
        return "user.max_user_namespaces is " +
               first_line_of("/proc/sys/user/max_user_namespaces") +
               ", and this user has no more to have (" + failed + ")";
    }
    if (step != "unshare CLONE_NEWUSER" &&
        first_line_of(
            "/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1") {
        return "kernel.apparmor_restrict_unprivileged_userns is 1, so "
               "AppArmor takes the capabilities of a user namespace's root "
               "from this user (" +
               failed + ")";
    }
    return failed;
}

}  // namespace

const std::string& why_no_user_namespace() {
    static const std::string why = []() -> std::string {
        if (is_root()) {
            return "";
        }
        // What the program's runs need: a user namespace, and in it the
        // capability to make mounts private in a mount namespace. The
        // child writes the step that failed and its errno.
        channel said = make_pipe();
        pid_t pid = fork();
        if (pid == 0) {
            said.read.reset();
            if (dup2(said.write.get(), STDERR_FILENO) < 0) {
                _exit(125);
            }
            own_user_namespace();
            own_mount_namespace();
            _exit(0);
        }
        said.write.reset();
        std::string report =
            pid > 0 ? read_all(said.read.get(), "the probe") : std::string();
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0) {
            return "";
        }
        // "test harness: STEP: DESCRIPTION", with the errno after a tab.
        std::size_t step = report.find(": ");
        std::size_t tab = report.rfind('\t');
        if (step == std::string::npos || tab == std::string::npos) {
            return "the probe for one failed: " + report;
        }
        std::size_t end = report.find(": ", step + 2);
        return cause_of_refusal(report.substr(step + 2, end - step - 2),
                                static_cast<int>(std::strtol(
                                    report.c_str() + tab + 1, nullptr, 10)));
    }();
    return why;
}

namespace {

// Where fixtures go: tmpfs, where it can be had, so that they are written
// and read at memory speed and leave no trace on a disk.
std::string fixture_base() {
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

}  // namespace

temporary_directory::temporary_directory() {
    std::string pattern = fixture_base() + "/tcptable-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        fail_setup("mkdtemp");
    }
    path_ = pattern;
}

temporary_directory::~temporary_directory() {
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, FTW*) { return remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

std::string temporary_directory::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

void temporary_directory::write(std::string_view name, std::string_view content,
                                unsigned mode) const {
    unique_fd fd = open_file(file(name), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    while (!content.empty()) {
        ssize_t n = ::write(fd.get(), content.data(), content.size());
        if (n < 0) {
            fail_setup("write fixture");
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    fchmod(fd.get(), mode);
}

std::string read_file(const std::string& path) {
    return read_all(open_file(path, O_RDONLY).get(), path);
}

one_at_a_time::one_at_a_time() {
    // Beside the fixtures, and open for reading only, so that every user's
    // suite can take it: another user's file in a sticky directory may not
    // be opened to be created, only to be read.
    const std::string path = fixture_base() + "/tcptable-test-gibibytes.lock";
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      0444);
        }
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0) {
        fail_setup("open " + path);
    }
    lock_.reset(fd);
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            fail_setup("flock " + path);
        }
    }
}

namespace {

constexpr std::uint64_t unlimited = UINT64_MAX;

// Whether a list with commas between, as cgroup files give them, names the
// memory controller.
bool names_memory(const std::string& list) {
    return ("," + list + ",").find(",memory,") != std::string::npos;
}

std::string in_gib(std::uint64_t bytes) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.2f GiB",
                        static_cast<double>(bytes) / (1 << 30));
    return text;
}

// A number a cgroup file holds: "max", or a v1 limit near 2^63, reads as
// unlimited; a file missing or unread as nothing.
std::optional<std::uint64_t> number_in(const std::string& path) {
    const std::string text = first_line_of(path.c_str());
    if (text.empty()) {
        return std::nullopt;
    }
    if (text == "max") {
        return unlimited;
    }
    std::uint64_t n = std::strtoull(text.c_str(), nullptr, 10);
    return n >= (std::uint64_t{1} << 62) ? unlimited : n;
}

// Pages of files in a cgroup's memory, which it reclaims before it runs
// out; a tmpfs file's are not among them.
std::uint64_t reclaimable_in(const std::string& dir, const char* prefix) {
    std::ifstream stat(dir + "/memory.stat");
    std::uint64_t total = 0;
    std::string key;
    std::uint64_t value;
    while (stat >> key >> value) {
        if (key == std::string(prefix) + "inactive_file" ||
            key == std::string(prefix) + "active_file") {
            total += value;
        }
    }
    return total;
}

// The cgroup that leaves the least, by its path in its hierarchy, with its
// limit and what it leaves.
struct cgroup_room {
    // Read where the skip is worded, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    std::string where;
    std::uint64_t limit = 0;
    std::uint64_t left = unlimited;
};

// What the memory cgroups this process is in leave it, the least over the
// cgroup and each above it that has a limit: version 2's memory.max, or
// version 1's memory.limit_in_bytes, less what is in use and cannot be
// reclaimed. Nothing where no cgroup file system is mounted here.
std::optional<cgroup_room> memory_cgroup_room() {
    // Where each hierarchy is mounted, with the cgroup its root is.
    struct hierarchy {
        // cppcheck-suppress unusedStructMember ; read through an optional
        std::string mount_point;
        // cppcheck-suppress unusedStructMember ; read through an optional
        std::string root;
    };
    std::optional<hierarchy> v2;
    std::optional<hierarchy> v1_memory;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string l; std::getline(mounts, l);) {
        // ID, parent, device, root, mount point, options, optional fields
        // up to "-", then the type, the source and the super options.
        std::istringstream in(l);
        std::vector<std::string> fields;
        for (std::string word; in >> word;) {
            fields.push_back(word);
        }
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || std::distance(dash, fields.end()) < 4) {
            continue;
        }
        const std::string& root = fields[3];
        const std::string& mount_point = fields[4];
        const std::string& type = dash[1];
        const std::string& super = dash[3];
        if (type == "cgroup2" && !v2) {
            v2 = hierarchy{mount_point, root};
        } else if (type == "cgroup" && !v1_memory && names_memory(super)) {
            v1_memory = hierarchy{mount_point, root};
        }
    }
    std::ifstream groups("/proc/self/cgroup");
    std::optional<cgroup_room> found;
    for (std::string l; std::getline(groups, l);) {
        // "ID:CONTROLLERS:PATH": version 2's line has none.
        std::size_t first = l.find(':');
        std::size_t second = l.find(':', first + 1);
        const std::string controllers = l.substr(first + 1, second - first - 1);
        const std::string path = l.substr(second + 1);
        const bool is_v2 = controllers.empty();
        const std::optional<hierarchy>& h = is_v2 ? v2 : v1_memory;
        if (!h || (!is_v2 && !names_memory(controllers))) {
            continue;
        }
        std::string relative = path;
        if (h->root != "/" && relative.starts_with(h->root)) {
            relative.erase(0, h->root.size());
        }
        std::string dir = h->mount_point + relative;
        while (dir.size() > 1 && dir.back() == '/') {
            dir.pop_back();
        }
        for (;;) {
            const std::optional<std::uint64_t> limit = number_in(
                dir + (is_v2 ? "/memory.max" : "/memory.limit_in_bytes"));
            const std::optional<std::uint64_t> used = number_in(
                dir + (is_v2 ? "/memory.current" : "/memory.usage_in_bytes"));
            if (limit && used && *limit != unlimited) {
                const std::uint64_t in_use =
                    *used -
                    std::min(*used, reclaimable_in(dir, is_v2 ? "" : "total_"));
                const std::uint64_t left =
                    *limit > in_use ? *limit - in_use : 0;
                if (!found || left < found->left) {
                    const std::string group = dir.substr(h->mount_point.size());
                    found =
                        cgroup_room{group.empty() ? "/" : group, *limit, left};
                }
            } else if (!found) {
                found = cgroup_room{path, unlimited, unlimited};
            }
            if (dir.size() <= h->mount_point.size()) {
                break;
            }
            dir.erase(dir.rfind('/'));
        }
    }
    return found;
}

}  // namespace

reason_to_skip unless_memory(std::uint64_t memory,
                             std::uint64_t address_space) {
    std::uint64_t available = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        std::uint64_t kib = 0;
        meminfo >> kib;
        if (key == "MemAvailable:") {
            available = kib * 1024;
        }
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    const std::optional<cgroup_room> group = memory_cgroup_room();
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    const std::uint64_t space =
        limit.rlim_cur == RLIM_INFINITY ? unlimited : limit.rlim_cur;

    std::string found = in_gib(available) + " available (MemAvailable)";
    if (!group) {
        found += ", no memory cgroup to be read (no cgroup file system here)";
    } else if (group->limit == unlimited) {
        found += ", memory cgroup " + group->where + " with no limit";
    } else {
        found += ", " + in_gib(group->left) + " left under the limit of " +
                 in_gib(group->limit) + " of memory cgroup " + group->where;
    }
    found += ", a limit on the address space of " +
             (space == unlimited ? std::string("none") : in_gib(space));
    return when(available < memory || (group && group->left < memory) ||
                    space < address_space,
                skip_cause::memory,
                "needs " + in_gib(memory) + " of memory and " +
                    in_gib(address_space) +
                    " of address space for the program; found " + found);
}

namespace {

const char* tag_of(skip_cause cause) {
    switch (cause) {
        case skip_cause::emulator:
            return "[emulator]";
        case skip_cause::sanitizer:
            return "[sanitizer]";
        case skip_cause::address_32_bit:
            return "[32-bit]";
        case skip_cause::dynamic:
            return "[dynamic]";
        case skip_cause::coverage:
            return "[coverage]";
        case skip_cause::memory:
            return "[memory]";
        case skip_cause::user_namespace:
            return "[user-namespace]";
        case skip_cause::locales:
            return "[locales]";
        case skip_cause::kernel_file:
            return "[kernel-file]";
        case skip_cause::netlink:
            return "[netlink]";
        case skip_cause::freezer:
            return "[freezer]";
        case skip_cause::fuse:
            return "[fuse]";
    }
    return "[unknown]";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const skip& s) {
    return os << tag_of(s.cause) << ' ' << s.why;
}

reason_to_skip if_emulated(std::string_view why) {
    return when(emulated, skip_cause::emulator,
                "cannot work under an emulator: " + std::string(why));
}

reason_to_skip unless_user_namespace() {
    return when(!why_no_user_namespace().empty(), skip_cause::user_namespace,
                "needs a user namespace, as it does not run as root, and "
                "cannot have one: " +
                    why_no_user_namespace());
}

reason_to_skip unless_address_space_can_be_limited() {
    if (reason_to_skip s = if_emulated(
            "the emulator reserves the program's address space itself, so a "
            "limit on it does not reach the program")) {
        return s;
    }
    return when(sanitized, skip_cause::sanitizer,
                "the sanitizers' runtimes cannot start under a limit on the "
                "address space");
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            result.emplace_back(text);
            break;
        }
        result.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return result;
}

void expect_copied(const result& r, const std::string& output,
                   const std::string& content) {
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(output.size(), content.size() + 1);
    EXPECT_TRUE(output.size() == content.size() + 1 &&
                output.compare(0, content.size(), content) == 0 &&
                output.back() == '\n')
        << "the output is not the content and one newline";
}

void expect_failure_report(const result& r, const std::string& first_line) {
    EXPECT_TRUE(r.exited_with(2)) << r.describe();
    EXPECT_EQ(r.out, "");
    std::vector<std::string> report = lines(r.err);
    ASSERT_GE(report.size(), 3U) << r.err;
    EXPECT_EQ(report[0], "panic: " + first_line);
    EXPECT_EQ(report[1], "");
    EXPECT_EQ(report[2], "trace of active calls, innermost first:");

    // Each call, and the line it names: the call it made to the next inner
    // one, and for the innermost the line where the report is made.
    static const std::vector<std::string> source =
        lines(read_file(source_file));
    const struct {
        const char* function;
        const char* calls;
    } expected[] = {{"check", "report_and_exit("},
                    {"read_connections_file", "check("},
                    {"main", "read_connections_file()"}};
    static const std::regex frame(R"(\t(\w+) \(main\.cpp:([0-9]+)\))");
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
