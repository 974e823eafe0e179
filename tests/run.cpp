// SPDX-License-Identifier: MIT
#include "run.hpp"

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
#include <thread>
#include <utility>

namespace tcptable_test {

const char* const binary = TCPTABLE_BINARY;
const char* const emulator = TCPTABLE_EMULATOR;
const bool emulated = *TCPTABLE_EMULATOR != '\0';
const char* const describe = TCPTABLE_DESCRIBE;
const char* const strip_tool = TCPTABLE_STRIP;
const char* const source_file = TCPTABLE_SOURCE;

// This machine's numbers for the calls that do `what`.
std::vector<long> numbers_of(call what);

namespace {

[[noreturn]] void fail_setup(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// In the child, where nothing can be reported but the exit status.
[[noreturn]] void child_failed(const char* what) {
    // The number too, after a tab, for the probe that reads it back.
    int number = errno;
    dprintf(STDERR_FILENO, "test harness: %s: %s\t%d\n", what,
            std::strerror(number), number);
    _exit(125);
}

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
            fail_setup(("read " + what).c_str());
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
    return text + ", standard error:\n" + err;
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

// A message of one byte, with room for two descriptors passed with it.
struct two_descriptors {
    two_descriptors() {
        header.msg_iov = &one;
        header.msg_iovlen = 1;
        header.msg_control = room;
        header.msg_controllen = sizeof room;
    }
    two_descriptors(const two_descriptors&) = delete;
    two_descriptors& operator=(const two_descriptors&) = delete;

    alignas(cmsghdr) char room[CMSG_SPACE(2 * sizeof(int))] = {};
    char byte = 'y';
    iovec one{&byte, 1};
    msghdr header{};
};

// In the child: the loopback's end of a connection to the child's own
// listener, and the connecting end, sent over `to` to the parent.
[[noreturn]] void connect_over_loopback(int to,
                                        bool (*before_connecting)(int fd)) {
    own_user_namespace_unless_root();
    if (unshare(CLONE_NEWNET) != 0) {
        child_failed("unshare CLONE_NEWNET");
    }
    int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP;
    if (control < 0 || ioctl(control, SIOCSIFFLAGS, &lo) != 0) {
        child_failed("bring the loopback up");
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
            0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) !=
            0) {
        child_failed("listen on the loopback");
    }
    int ends[2] = {-1, socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (ends[1] < 0) {
        child_failed("socket");
    }
    if (!before_connecting(ends[1])) {
        child_failed("set up the connecting end");
    }
    if (connect(ends[1], reinterpret_cast<sockaddr*>(&address),
                sizeof address) != 0) {
        child_failed("connect over the loopback");
    }
    ends[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (ends[0] < 0) {
        child_failed("accept");
    }
    two_descriptors message;
    cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof ends);
    std::memcpy(CMSG_DATA(rights), ends, sizeof ends);
    if (sendmsg(to, &message.header, 0) != 1) {
        child_failed("send the connection's ends");
    }
    _exit(0);
}

}  // namespace

channel loopback_connection(bool (*before_connecting)(int fd)) {
    channel link = make_socket_pair();
    pid_t pid = fork();
    if (pid < 0) {
        fail_setup("fork");
    }
    if (pid == 0) {
        connect_over_loopback(link.write.get(), before_connecting);
    }
    link.write.reset();
    int ends[2] = {-1, -1};
    two_descriptors message;
    ssize_t got = recvmsg(link.read.get(), &message.header, MSG_CMSG_CLOEXEC);
    waitpid(pid, nullptr, 0);
    cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
    if (got != 1 || rights == nullptr || rights->cmsg_type != SCM_RIGHTS) {
        throw std::runtime_error(
            "no loopback connection could be made in a network namespace of "
            "its own; the harness said why on standard error");
    }
    std::memcpy(ends, CMSG_DATA(rights), sizeof ends);
    return {unique_fd(ends[0]), unique_fd(ends[1])};
}

std::size_t fill_non_blocking(const unique_fd& write_end) {
    int fd = write_end.get();
    if (fcntl(fd, F_SETPIPE_SZ, 1) < 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        fail_setup("fcntl on a pipe");
    }
    std::string filler(static_cast<std::size_t>(fcntl(fd, F_GETPIPE_SZ)), '#');
    if (write(fd, filler.data(), filler.size()) !=
        static_cast<ssize_t>(filler.size())) {
        fail_setup("fill the pipe");
    }
    return filler.size();
}

unique_fd open_file(const std::string& path, int flags, unsigned mode) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
        fail_setup(("open " + path).c_str());
    }
    return unique_fd(fd);
}

process::process(process&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      pidfd_(std::move(other.pidfd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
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
    pollfd p{pidfd_.get(), POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, time_limit_ms_);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        kill(pid, SIGKILL);
    }
    if (waitpid(pid, &r.status, 0) != pid) {
        fail_setup("waitpid");
    }
    pid = -1;
    if (ready == 0) {
        throw std::runtime_error("the program hung and was killed");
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
            fail_setup(("open " + path).c_str());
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
            fail_setup(("open " + children_path).c_str());
        }
        std::istringstream pids(read_all(children.get(), children_path));
        for (pid_t child; pids >> child;) {
            const std::string path =
                "/proc/" + std::to_string(child) + "/cmdline";
            // One that has gone meanwhile is not it.
            unique_fd command(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (command.get() >= 0 &&
                read_all(command.get(), path).starts_with(runs_it)) {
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

std::string run_tool(const std::vector<std::string>& command) {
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
    return r.out;
}

bool program_is_32_bit() {
    // The ELF identification's class: 1 for 32-bit objects.
    return read_file(binary).at(4) == 1;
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
        fail_setup(("open " + path).c_str());
    }
    lock_.reset(fd);
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            fail_setup(("flock " + path).c_str());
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

std::string short_of_memory(std::uint64_t memory, std::uint64_t address_space) {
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
    if (available >= memory && (!group || group->left >= memory) &&
        space >= address_space) {
        return "";
    }
    return "needs " + in_gib(memory) + " of memory and " +
           in_gib(address_space) + " of address space for the program; found " +
           found;
}

// Which calls stand for what the program does: every call that some C
// library makes for it, by strace's name and, where this machine has it,
// its number here. strace takes any name it knows, so a fault aimed at a
// call the program never makes would change nothing, and its test would
// pass on a run that met no fault at all; so every call a test means is
// named here, and strace is given all of them.
namespace {

struct system_call {
    const char* name;
    long number;  // this machine's, or -1 where it has no such call
};

#define TCPTABLE_CALL(name) \
    system_call {           \
#name, SYS_##name   \
    }
constexpr system_call no_such_call(const char* name) {
    return {name, -1};
}

struct calls_for {
    call what;
    // Read through the search, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    std::vector<system_call> calls;
};

const calls_for calls_by_what[] = {
    {call::open,
     {TCPTABLE_CALL(openat),
#ifdef SYS_open
      TCPTABLE_CALL(open)
#else
      no_such_call("open")
#endif
     }},
    {call::size,
     {TCPTABLE_CALL(fstat),
#ifdef SYS_newfstatat
      TCPTABLE_CALL(newfstatat),
#else
      no_such_call("newfstatat"),
#endif
#ifdef SYS_fstatat64
      TCPTABLE_CALL(fstatat64), TCPTABLE_CALL(fstat64),
#else
      no_such_call("fstatat64"), no_such_call("fstat64"),
#endif
      TCPTABLE_CALL(statx)}},
    {call::read, {TCPTABLE_CALL(read)}},
    {call::map,
     {TCPTABLE_CALL(mmap),
#ifdef SYS_mmap2
      TCPTABLE_CALL(mmap2)
#else
      no_such_call("mmap2")
#endif
     }},
    {call::remap, {TCPTABLE_CALL(mremap)}},
    {call::unmap, {TCPTABLE_CALL(munmap)}},
    {call::heap, {TCPTABLE_CALL(brk)}},
    {call::close, {TCPTABLE_CALL(close)}},
    {call::write, {TCPTABLE_CALL(write)}},
    {call::wait,
     {
#ifdef SYS_poll
         TCPTABLE_CALL(poll),
#else
         no_such_call("poll"),
#endif
         TCPTABLE_CALL(ppoll),
#ifdef SYS_ppoll_time64
         TCPTABLE_CALL(ppoll_time64)
#else
         no_such_call("ppoll_time64")
#endif
     }},
    {call::pause,
     {TCPTABLE_CALL(clock_nanosleep),
#ifdef SYS_clock_nanosleep_time64
      TCPTABLE_CALL(clock_nanosleep_time64),
#else
      no_such_call("clock_nanosleep_time64"),
#endif
#ifdef SYS_nanosleep
      TCPTABLE_CALL(nanosleep)
#else
      no_such_call("nanosleep")
#endif
     }},
    {call::signal_action,
     {TCPTABLE_CALL(rt_sigaction),
#ifdef SYS_sigaction
      TCPTABLE_CALL(sigaction)
#else
      no_such_call("sigaction")
#endif
     }},
    {call::alternate_stack, {TCPTABLE_CALL(sigaltstack)}},
    {call::exit, {TCPTABLE_CALL(exit_group), TCPTABLE_CALL(exit)}},
};

#undef TCPTABLE_CALL

const std::vector<system_call>& calls_that_do(call what) {
    const auto* found =
        std::find_if(std::begin(calls_by_what), std::end(calls_by_what),
                     [what](const calls_for& c) { return c.what == what; });
    if (found == std::end(calls_by_what)) {
        throw std::invalid_argument(
            "no calls are listed for what a test names");
    }
    return found->calls;
}

// The name of the call that a line of strace's log records.
std::string_view call_name(std::string_view line) {
    return line.substr(0, line.find('('));
}

// strace's names for `what`, with commas between, each marked so that
// strace passes over those this machine does not have.
std::string strace_names(call what) {
    std::string names;
    for (const system_call& c : calls_that_do(what)) {
        names.append(names.empty() ? "?" : ",?").append(c.name);
    }
    return names;
}

}  // namespace

std::vector<long> numbers_of(call what) {
    std::vector<long> numbers;
    for (const system_call& c : calls_that_do(what)) {
        if (c.number >= 0) {
            numbers.push_back(c.number);
        }
    }
    return numbers;
}

bool records(std::string_view line, call what, std::string_view arguments) {
    std::size_t open = line.find('(');
    if (open == std::string_view::npos) {
        return false;
    }
    const std::string_view name = line.substr(0, open);
    const std::vector<system_call>& calls = calls_that_do(what);
    return std::any_of(calls.begin(), calls.end(),
                       [&](const system_call& c) { return name == c.name; }) &&
           line.substr(open + 1).starts_with(arguments);
}

std::string_view arguments_of(std::string_view line) {
    std::size_t open = line.find('(');
    return open == std::string_view::npos ? std::string_view{}
                                          : line.substr(open + 1);
}

long wait_limit_ms(std::string_view line) {
    static const std::regex time(R"(^\{tv_sec=([0-9]+), tv_nsec=([0-9]+)\})");
    auto as_ms = [&](std::string_view rest) {
        std::match_results<std::string_view::const_iterator> m;
        if (!std::regex_search(rest.begin(), rest.end(), m, time)) {
            throw std::invalid_argument("a wait's limit unread: " +
                                        std::string(line));
        }
        return std::stol(m[1].str()) * 1000 + std::stol(m[2].str()) / 1'000'000;
    };
    std::string_view rest = arguments_of(line);
    if (records(line, call::pause)) {
        // The clock and the flags come first, where the call takes them.
        std::size_t at = rest.find('{');
        if (at == std::string_view::npos) {
            throw std::invalid_argument("a pause with no length: " +
                                        std::string(line));
        }
        return as_ms(rest.substr(at));
    }
    if (!records(line, call::wait)) {
        throw std::invalid_argument("not a wait: " + std::string(line));
    }
    // The descriptors ("NULL" or a list in brackets) and their count come
    // first; then the limit, in milliseconds (poll) or as a time (ppoll).
    std::size_t end =
        rest.starts_with("[") ? rest.find("], ") + 1 : rest.find(", ");
    end = rest.find(", ", end + 2);
    if (end == std::string_view::npos) {
        throw std::invalid_argument("a wait with no limit: " +
                                    std::string(line));
    }
    rest.remove_prefix(end + 2);
    if (rest.starts_with("NULL")) {
        return -1;
    }
    if (!rest.starts_with("{")) {
        return std::stol(std::string(rest));
    }
    return as_ms(rest);
}

namespace {

// One use of the table's: the call the program made for it, and where that
// use falls among the uses of that call, as strace counts them.
struct table_call {
    std::string made;
    int use = 0;
};

struct table_calls {
    table_call open;
    table_call size;  // of its descriptor
    table_call read;  // its first
    // The first once it is open: the next use after those before the open,
    // of the call a mapping was seen to be made by, if any was.
    table_call map;
};

const table_calls& table_call_ordinals() {
    static const table_calls found = [] {
        char log[] = "/tmp/tcptable-calls-XXXXXX";
        int fd = mkstemp(log);
        if (fd < 0) {
            fail_setup("mkstemp");
        }
        close(fd);
        options o;
        o.wrapper =
            strace({.log = log,
                    .traced = {call::open, call::size, call::read, call::map}});
        result r = run(o);
        std::string calls = read_file(log);
        unlink(log);
        if (!r.exited_with(0)) {
            throw std::runtime_error("the program failed under strace: " +
                                     r.describe());
        }
        table_calls at;
        std::map<std::string, int, std::less<>> uses_of;
        std::string descriptor;
        auto take = [&](table_call& c, std::string_view name) {
            if (c.use == 0) {
                c = {std::string(name), uses_of.find(name)->second};
            }
        };
        for (const std::string& l : lines(calls)) {
            const std::string_view name = call_name(l);
            ++uses_of[std::string(name)];
            if (records(l, call::map) && descriptor.empty()) {
                at.map = {std::string(name), uses_of[std::string(name)] + 1};
            } else if (records(l, call::open) && descriptor.empty() &&
                       l.find("\"/proc/net/tcp\"") != std::string::npos) {
                take(at.open, name);
                descriptor = l.substr(l.rfind(" = ") + 3);
            } else if (descriptor.empty()) {
                continue;
            } else if (records(l, call::size, descriptor + ", ")) {
                take(at.size, name);
            } else if (records(l, call::read, descriptor + ", ")) {
                take(at.read, name);
            }
        }
        // With no mapping before the open, the first is the room's.
        if (at.map.use == 0) {
            at.map.use = 1;
        }
        if (at.open.use == 0 || at.size.use == 0 || at.read.use == 0) {
            throw std::runtime_error("the table's calls were not found in:\n" +
                                     calls);
        }
        return at;
    }();
    return found;
}

// The bytes of `value`, as strace's poke takes them.
template <typename T>
std::string hex_of(const T& value) {
    std::string hex;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    for (std::size_t i = 0; i < sizeof value; ++i) {
        char two[3];
        (void)std::snprintf(two, sizeof two, "%02x", bytes[i]);
        hex += two;
    }
    return hex;
}

}  // namespace

uses table_use(call what, int later) {
    const table_calls& at = table_call_ordinals();
    const table_call* c = what == call::open   ? &at.open
                          : what == call::size ? &at.size
                          : what == call::read ? &at.read
                          : what == call::map  ? &at.map
                                               : nullptr;
    if (c == nullptr || c->use == 0) {
        throw std::invalid_argument(
            "the program makes no such call of its table");
    }
    return {c->use + later, c->use + later, {}, c->made};
}

fault table_size_reported_as(std::uint64_t size) {
    uses which = table_use(call::size);
    // Where each call that stands for the size query is handed the buffer
    // it fills, and what it fills it with.
    std::string poke;
    if (which.made == "statx") {
        struct statx status {};
        status.stx_mask = STATX_TYPE | STATX_MODE | STATX_SIZE;
        status.stx_mode = S_IFREG | 0444;
        status.stx_size = size;
        poke = "@arg5=" + hex_of(status);
    } else {
        struct stat status {};
        status.st_mode = S_IFREG | 0444;
        status.st_size = static_cast<off_t>(size);
        poke = (which.made == "fstat" || which.made == "fstat64" ? "@arg2="
                                                                 : "@arg3=") +
               hex_of(status);
    }
    return {call::size, "poke_exit=" + poke, which};
}

std::vector<std::string> strace(const tracing& t) {
    std::vector<std::string> words = {"strace", "-o", t.log, "-e",
                                      "signal=none"};
    if (t.follow_forks) {
        words.emplace_back("-f");
    }
    if (!t.traced.empty()) {
        std::string traced;
        for (call what : t.traced) {
            traced.append(traced.empty() ? "" : ",").append(strace_names(what));
        }
        words.insert(words.end(), {"-e", "trace=" + traced});
    }
    const bool by_path =
        std::any_of(t.faults.begin(), t.faults.end(),
                    [](const fault& f) { return !f.which.path.empty(); });
    std::vector<std::string> paths;
    for (const fault& f : t.faults) {
        const uses& u = f.which;
        if (u.path.empty() == by_path) {
            throw std::invalid_argument(
                "strace: a fault aimed by order beside one aimed by path");
        }
        if (u.first < 1 || (u.last != 0 && u.last < u.first)) {
            throw std::invalid_argument("strace: no such uses of a call");
        }
        if (!u.path.empty() &&
            std::find(paths.begin(), paths.end(), u.path) == paths.end()) {
            paths.push_back(u.path);
            words.insert(words.end(), {"-P", u.path});
        }
        std::string when;
        if (u.first != 1 || u.last != 0) {
            when = ":when=" + std::to_string(u.first);
            if (u.last == 0) {
                when += "+";
            } else if (u.last != u.first) {
                when += ".." + std::to_string(u.last);
            }
        }
        // strace counts the uses of each call it is given on their own.
        std::string inject = "inject=";
        inject.append(u.made.empty() ? strace_names(f.what) : u.made)
            .append(":")
            .append(f.answer)
            .append(when);
        words.insert(words.end(), {"-e", inject});
    }
    return words;
}

std::vector<std::string> descriptions_of(const std::vector<int>& numbers) {
    options o;
    o.program = describe;
    std::transform(numbers.begin(), numbers.end(), std::back_inserter(o.args),
                   [](int n) { return std::to_string(n); });
    result r = run(o);
    if (!r.exited_with(0)) {
        throw std::runtime_error("the description helper failed: " +
                                 r.describe());
    }
    std::vector<std::string> said = lines(r.out);
    if (said.size() != numbers.size()) {
        throw std::runtime_error("the description helper said:\n" + r.out);
    }
    return said;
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
