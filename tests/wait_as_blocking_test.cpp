// SPDX-License-Identifier: MIT
// A non-blocking output must end a run as a blocking one would. Each
// condition below is run twice, side by side: with the output blocking,
// which is the oracle, and with it non-blocking. The two outcomes must
// agree: what the reader got, the exit status or signal, the other
// stream, and when the run ended. Neither may spin.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/outputs.hpp"
#include "harness/process.hpp"
#include "harness/strace.hpp"

using namespace tcptable_test;

namespace {

// A FUSE mount of bindfs whose daemon has been killed: what is open
// through it still works, but nothing can be looked at any more.
class dead_fuse_mount {
public:
    dead_fuse_mount() : mount_(dir_.file("mount")) {
        const std::string source = dir_.file("source");
        if (mkdir(source.c_str(), 0755) != 0 ||
            mkdir(mount_.c_str(), 0755) != 0 ||
            mkfifo((source + "/fifo").c_str(), 0644) != 0) {
            fail_setup("make the FUSE mount's folders");
        }
        std::string words[] = {"bindfs", "-f",
                               "-o",     "attr_timeout=0,entry_timeout=0",
                               source,   mount_};
        char* argv[] = {words[0].data(), words[1].data(), words[2].data(),
                        words[3].data(), words[4].data(), words[5].data(),
                        nullptr};
        if (posix_spawnp(&daemon_, "bindfs", nullptr, nullptr, argv, environ) !=
            0) {
            fail_setup("start bindfs");
        }
        struct stat below {};
        struct stat above {};
        for (int i = 0; i < 500; ++i) {
            if (stat(source.c_str(), &below) == 0 &&
                stat(mount_.c_str(), &above) == 0 &&
                below.st_dev != above.st_dev) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        fail_setup("bindfs mounted nothing within 5 s");
    }
    ~dead_fuse_mount() {
        kill_daemon();
        umount2(mount_.c_str(), MNT_DETACH);
    }
    dead_fuse_mount(const dead_fuse_mount&) = delete;
    dead_fuse_mount& operator=(const dead_fuse_mount&) = delete;

    std::string fifo() const { return mount_ + "/fifo"; }
    void kill_daemon() {
        if (daemon_ > 0) {
            kill(daemon_, SIGKILL);
            waitpid(daemon_, nullptr, 0);
            daemon_ = -1;
        }
    }

private:
    temporary_directory dir_;
    std::string mount_;
    pid_t daemon_ = -1;
};

// Whether `name` is a program on the PATH.
bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        if (access((dirs.substr(start, end - start) + "/" + name).c_str(),
                   X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

reason_to_skip unless_fuse_mount() {
    return when(!is_root() || access("/dev/fuse", R_OK | W_OK) != 0 ||
                    !on_path("bindfs"),
                skip_cause::fuse,
                "a FUSE mount needs root, /dev/fuse and bindfs (Debian: "
                "bindfs)");
}

// What the program's output is, and who else holds it.
struct scene {
    channel ends;
    // Another holder of the output, which changes it while the program
    // runs; none unless a condition needs one.
    unique_fd holder;
    std::unique_ptr<network_namespace> ns;
    std::unique_ptr<dead_fuse_mount> fuse;
};

// One run of a condition, as its timeline sees it: from when the program
// first sleeps, where it must, so that a slow start under an emulator or
// on a busy machine moves both runs alike.
struct timeline {
    scene& s;
    const process& running;
    std::chrono::steady_clock::time_point zero;

    void at_ms(int ms) const {
        std::this_thread::sleep_until(zero + std::chrono::milliseconds(ms));
    }
    // Reads `most` bytes, or until the program has ended and nothing more
    // comes: a terminal and a shared socket tell of no end.
    std::string read(std::size_t most = SIZE_MAX, int pause_us = 0) const {
        std::string got;
        std::string chunk(std::size_t{1} << 20, '\0');
        bool ended = false;
        while (got.size() < most) {
            pollfd p{s.ends.read.get(), POLLIN, 0};
            int ready = poll(&p, 1, ended ? 100 : 20);
            if (ready == 0) {
                if (ended) {
                    break;
                }
                ended = running.ended();
                continue;
            }
            ssize_t n = ::read(s.ends.read.get(), chunk.data(),
                               std::min(chunk.size(), most - got.size()));
            if (n <= 0) {
                break;
            }
            got.append(chunk.data(), static_cast<std::size_t>(n));
            if (pause_us > 0) {
                std::this_thread::sleep_for(
                    std::chrono::microseconds(pause_us));
            }
        }
        return got;
    }
};

// A send timeout set as a holder of the socket sets it.
void set_send_timeout(const unique_fd& fd, timeval timeout) {
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout,
                   sizeof timeout) != 0) {
        fail_setup("setsockopt SO_SNDTIMEO");
    }
}

scene pipe_output() {
    return {make_pipe(), {}, {}, {}};
}

scene unix_socket() {
    return {make_socket_pair(), {}, {}, {}};
}

scene terminal_output() {
    return {make_terminal_channel(), {}, {}, {}};
}

template <long seconds, long microseconds>
scene unix_socket_timed() {
    scene s = unix_socket();
    set_send_timeout(s.ends.write, {seconds, microseconds});
    return s;
}

// A TCP connection over a namespace's loopback, both ends' buffers made
// small before it connects: the end that accepted reads, the other is
// the output.
template <long seconds, long microseconds>
scene loopback_tcp() {
    scene s;
    s.ns = std::make_unique<network_namespace>(
        [] { return connected_over_loopback(16 * 1024, 16 * 1024); });
    s.ends = {std::move(s.ns->handed_over().at(0)),
              std::move(s.ns->handed_over().at(1))};
    set_send_timeout(s.ends.write, {seconds, microseconds});
    return s;
}

// A netlink socket whose receiver is full calls itself ready and takes
// nothing.
template <long seconds, long microseconds>
scene netlink_timed() {
    scene s;
    if (reason_to_skip refused = make_netlink_pair(s.ends)) {
        fail_setup("a netlink socket: " + refused->why);
    }
    set_send_timeout(s.ends.write, {seconds, microseconds});
    return s;
}

reason_to_skip unless_netlink() {
    channel probe;
    return make_netlink_pair(probe);
}

// A FIFO opened through a FUSE mount whose daemon then died, so that the
// output cannot be looked at.
scene fifo_on_a_dead_fuse_mount() {
    scene s;
    s.fuse = std::make_unique<dead_fuse_mount>();
    s.ends.read = open_file(s.fuse->fifo(), O_RDONLY | O_NONBLOCK);
    s.ends.write = open_file(s.fuse->fifo(), O_WRONLY);
    s.fuse->kill_daemon();
    struct stat status {};
    if (fstat(s.ends.write.get(), &status) == 0 || errno != ENOTCONN) {
        fail_setup("the FIFO can still be looked at");
    }
    return s;
}

// Where a condition stops the program for 50 ms: each way the kernel
// has, which a sleep on a finite send timeout meets as EINTR.
void stop_by_signal(const process& p) {
    kill(p.pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(p.pid, SIGCONT);
}

void stop_by_ptrace(const process& p) {
    if (ptrace(PTRACE_SEIZE, p.pid, nullptr, nullptr) != 0 ||
        ptrace(PTRACE_INTERRUPT, p.pid, nullptr, nullptr) != 0) {
        fail_setup("ptrace");
    }
    int status;
    waitpid(p.pid, &status, __WALL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ptrace(PTRACE_DETACH, p.pid, nullptr, nullptr);
}

// The freezer of cgroup v2 where it is mounted with one, or else v1's.
struct freezer {
    std::string group;
    std::string state_file;
    std::string frozen;
    std::string thawed;
};

std::optional<freezer> find_freezer() {
    for (const auto& f :
         {freezer{"/sys/fs/cgroup", "cgroup.freeze", "1", "0"},
          freezer{"/sys/fs/cgroup/unified", "cgroup.freeze", "1", "0"},
          freezer{"/sys/fs/cgroup/freezer", "freezer.state", "FROZEN",
                  "THAWED"}}) {
        const std::string probe =
            f.group + "/tcptable-probe-" + std::to_string(getpid());
        if (mkdir(probe.c_str(), 0755) != 0) {
            continue;
        }
        bool usable = access((probe + "/" + f.state_file).c_str(), W_OK) == 0;
        rmdir(probe.c_str());
        if (usable) {
            return f;
        }
    }
    return std::nullopt;
}

reason_to_skip unless_freezer() {
    return when(!find_freezer(), skip_cause::freezer,
                "no cgroup freezer can be made here (it needs root and a "
                "cgroup file system with a freezer)");
}

void write_to(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.close();
    if (!file) {
        fail_setup("write " + path);
    }
}

// The group in the freezer's hierarchy that `pid` is in, from
// /proc/PID/cgroup: "N:freezer:/path" in version 1, "0::/path" in 2.
std::string group_of(pid_t pid, const freezer& f) {
    const bool v2 = f.state_file == "cgroup.freeze";
    for (const std::string& line :
         lines(read_file("/proc/" + std::to_string(pid) + "/cgroup"))) {
        const std::size_t last = line.rfind(':');
        const std::size_t first = line.find(':');
        if (last == std::string::npos || first == last) {
            continue;
        }
        const std::string controllers =
            line.substr(first + 1, last - first - 1);
        if (v2 ? controllers.empty() : controllers == "freezer") {
            return f.group + line.substr(last + 1);
        }
    }
    fail_setup("no freezer group in /proc/" + std::to_string(pid) + "/cgroup");
}

// Frozen in a group of its own, which it leaves once thawed, so that the
// group goes at once and no later run meets it.
void stop_by_freezer(const process& p) {
    const freezer f = *find_freezer();
    const std::string home = group_of(p.pid, f);
    const std::string group = f.group + "/tcptable-" +
                              std::to_string(getpid()) + "-" +
                              std::to_string(p.pid);
    if (mkdir(group.c_str(), 0755) != 0) {
        fail_setup("mkdir " + group);
    }
    const std::string procs =
        f.state_file == "cgroup.freeze" ? "/cgroup.procs" : "/tasks";
    write_to(group + procs, std::to_string(p.pid));
    write_to(group + "/" + f.state_file, f.frozen);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_to(group + "/" + f.state_file, f.thawed);
    write_to(home + procs, std::to_string(p.pid));
    if (rmdir(group.c_str()) != 0) {
        fail_setup("rmdir " + group);
    }
}

reason_to_skip never_skip() {
    return std::nullopt;
}

reason_to_skip unless_traced_natively() {
    return if_emulated("strace sees the emulator's system calls");
}

std::vector<std::string> no_wrapper() {
    return {};
}

// strace refusing every call named, as a seccomp filter would.
template <const char* names>
std::vector<std::string> refusing() {
    return strace({.faults = {{call::wait, "error=EPERM", {1, 0, {}, names}}}});
}

constexpr char poll_and_sleeps[] =
    "?poll,?ppoll,?ppoll_time64,?nanosleep,?clock_nanosleep,"
    "?clock_nanosleep_time64";
constexpr char every_wait_but_select[] =
    "?poll,?ppoll,?ppoll_time64,?nanosleep,?clock_nanosleep,"
    "?clock_nanosleep_time64,?epoll_wait,?epoll_pwait,?epoll_pwait2,"
    "?rt_sigtimedwait,?rt_sigtimedwait_time64";

// What happens while the program runs, each returning what the reader got.
std::string read_at_once(const timeline& t) {
    return t.read();
}

std::string read_slowly(const timeline& t) {
    return t.read(SIZE_MAX, 200);
}

template <int ms>
std::string read_at(const timeline& t) {
    t.at_ms(ms);
    return t.read();
}

// As many bytes as the output holds when they are read.
constexpr std::size_t all_it_holds = 0;

// `bytes` read at `first_ms`, and the rest at `rest_ms`.
template <int first_ms, std::size_t bytes, int rest_ms>
std::string read_some_then_the_rest(const timeline& t) {
    t.at_ms(first_ms);
    int held = 0;
    if (bytes == all_it_holds &&
        ioctl(t.s.ends.read.get(), FIONREAD, &held) != 0) {
        fail_setup("ioctl FIONREAD");
    }
    std::string got =
        t.read(bytes == all_it_holds ? static_cast<std::size_t>(held) : bytes);
    t.at_ms(rest_ms);
    return got + t.read();
}

// Another holder sets a send timeout of 0.3 s at 0.2 s; `bytes` are read
// at 0.5 s and the rest at 3 s.
template <std::size_t bytes>
std::string timeout_set_meanwhile(const timeline& t) {
    t.at_ms(200);
    set_send_timeout(t.s.holder, {0, 300'000});
    t.s.holder.reset();
    return read_some_then_the_rest<500, bytes, 3000>(t);
}

scene unix_socket_shared() {
    scene s = unix_socket();
    s.holder.reset(dup(s.ends.write.get()));
    return s;
}

template <void (*stop)(const process&)>
std::string stopped_at_300ms(const timeline& t) {
    t.at_ms(300);
    stop(t.running);
    return read_at<700>(t);
}

std::string reader_gone_at_300ms(const timeline& t) {
    t.at_ms(300);
    t.s.ends.read.reset();
    return {};
}

std::string reading_shut_down_at_300ms(const timeline& t) {
    t.at_ms(300);
    shutdown(t.s.ends.read.get(), SHUT_RD);
    return t.read();
}

std::string no_descriptor_left_at_300ms(const timeline& t) {
    t.at_ms(300);
    const rlimit none{0, 0};
    prlimit(t.running.pid, RLIMIT_NOFILE, &none, nullptr);
    return read_at<1500>(t);
}

// A pty wakes its writer before its worker has moved what it holds
// (n_tty_check_unthrottle), so a wakeup may find no room, and none follows
// until the reader reads again. A blocking write then sleeps on; the
// program writes again within its wait's second.
constexpr double pty_window_s = 1.5;

// At the end of its timeout a UNIX socket's write takes what room there
// is, however little (sock_alloc_send_pskb), and goes on. Where a reader
// drains the socket while the writer refills it, how much room is left is
// chance, so either run may last one timeout more.
constexpr double drained_window_s = 0.5;

// Read through the test's parameter, which cppcheck does not follow.
struct condition {
    // cppcheck-suppress unusedStructMember
    const char* name;
    // cppcheck-suppress unusedStructMember
    const char* what;
    // The table's size in KiB, where the output carries it.
    std::size_t table_kib;
    scene (*make)();
    // Whether the output is filled before the run, so that the program's
    // first write takes nothing; the report's output always is.
    bool filled;
    std::string (*meanwhile)(const timeline&);
    // How far apart the two runs may end, in seconds.
    // cppcheck-suppress unusedStructMember
    double window_s;
    // cppcheck-suppress unusedStructMember
    reason_to_skip (*can_run)();
    // A command put before the program, in both runs.
    std::vector<std::string> (*wrapper)();
};

// clang-format off
const condition conditions[] = {
    {"unix_socket_timeout_8ms_read_without_a_pause",
     "a UNIX socket with a send timeout of 8 ms, read without a pause",
     450, unix_socket_timed<0, 8000>, false, read_at_once,
     0.5, never_skip, no_wrapper},
    {"unix_socket_timeout_1s_reader_at_1500ms",
     "a UNIX socket with a send timeout of 1 s, the first write taking part "
     "of the table, the reader at 1.5 s",
     450, unix_socket_timed<1, 0>, false, read_at<1500>,
     0.3, never_skip, no_wrapper},
    {"loopback_tcp_timeout_1s_reader_at_1500ms",
     "loopback TCP with 16 KiB buffers and a send timeout of 1 s, the reader "
     "at 1.5 s",
     450, loopback_tcp<1, 0>, false, read_at<1500>,
     0.3, never_skip, no_wrapper},
    {"timeout_of_ten_billion_seconds",
     "a send timeout of 10^10 s, which the kernel keeps, the reader at 1 s",
     16, unix_socket_timed<10'000'000'000, 0>, true, read_at<1000>,
     0.3, never_skip, no_wrapper},
    {"timeout_set_by_another_holder_while_waiting",
     "no send timeout at first, 0.3 s set by another holder at 0.2 s, the "
     "socket drained at 0.5 s and the rest read at 3 s",
     1024, unix_socket_shared, false, timeout_set_meanwhile<all_it_holds>,
     drained_window_s, never_skip, no_wrapper},
    {"timeout_set_by_another_holder_then_room_too_little_to_wake",
     "no send timeout at first, 0.3 s set by another holder at 0.2 s, 128 "
     "KiB read at 0.5 s, too little for the kernel to wake a writer, and the "
     "rest at 3 s",
     1024, unix_socket_shared, false, timeout_set_meanwhile<128 * 1024>,
     0.3, never_skip, no_wrapper},
    {"stopped_by_a_signal_during_a_timeout",
     "a send timeout of 0.5 s, the program stopped by SIGSTOP for 50 ms at "
     "0.3 s, the reader at 0.7 s",
     16, unix_socket_timed<0, 500'000>, true, stopped_at_300ms<stop_by_signal>,
     0.15, never_skip, no_wrapper},
    {"stopped_by_a_freezer_during_a_timeout",
     "a send timeout of 0.5 s, the program frozen in a cgroup for 50 ms at "
     "0.3 s, the reader at 0.7 s",
     16, unix_socket_timed<0, 500'000>, true, stopped_at_300ms<stop_by_freezer>,
     0.15, unless_freezer, no_wrapper},
    {"stopped_by_ptrace_during_a_timeout",
     "a send timeout of 0.5 s, the program held by a ptrace attach for 50 ms "
     "at 0.3 s, the reader at 0.7 s",
     16, unix_socket_timed<0, 500'000>, true, stopped_at_300ms<stop_by_ptrace>,
     0.15, unless_traced_natively, no_wrapper},
    {"poll_and_sleeps_refused",
     "poll, nanosleep and clock_nanosleep refused, a full pipe, the reader "
     "at 1 s",
     16, pipe_output, true, read_at<1000>,
     0.3, unless_traced_natively, refusing<poll_and_sleeps>},
    {"every_wait_but_select_refused",
     "every way to wait refused but select, a full pipe, the reader at 1 s",
     16, pipe_output, true, read_at<1000>,
     0.3, unless_traced_natively, refusing<every_wait_but_select>},
    {"fifo_on_a_fuse_mount_whose_daemon_died",
     "a full FIFO on a FUSE mount whose daemon has died, so that it cannot "
     "be looked at, the reader at 1 s",
     16, fifo_on_a_dead_fuse_mount, true, read_at<1000>,
     0.3, unless_fuse_mount, no_wrapper},
    {"netlink_receiver_full_timeout_500ms",
     "a netlink socket whose receiver is full, with a send timeout of 0.5 s",
     16, netlink_timed<0, 500'000>, true, read_at<1000>,
     0.15, unless_netlink, no_wrapper},
    {"peer_stops_reading_under_a_5s_timeout",
     "a send timeout of 5 s, and a UNIX peer that shuts down its reading at "
     "0.3 s",
     16, unix_socket_timed<5, 0>, true, reading_shut_down_at_300ms,
     1.2, never_skip, no_wrapper},
    {"unix_socket_timeout_500ms_reader_away",
     "a UNIX socket with a send timeout of 0.5 s, the reader away for 3 s",
     256, unix_socket_timed<0, 500'000>, true, read_at<3000>,
     0.15, never_skip, no_wrapper},
    {"loopback_tcp_timeout_500ms_reader_away",
     "loopback TCP with a send timeout of 0.5 s, the reader away for 3 s",
     256, loopback_tcp<0, 500'000>, true, read_at<3000>,
     0.15, never_skip, no_wrapper},
    {"unix_socket_timeout_500ms_room_once_at_300ms",
     "a UNIX socket with a send timeout of 0.5 s, given room once at 0.3 s, "
     "the reader then away until 3 s",
     256, unix_socket_timed<0, 500'000>, true,
     read_some_then_the_rest<300, 65536, 3000>,
     0.15, never_skip, no_wrapper},
    {"pipe_read_slowly", "a pipe read slowly",
     1024, pipe_output, false, read_slowly, 0.5, never_skip, no_wrapper},
    {"unix_socket_read_slowly", "a UNIX socket read slowly",
     1024, unix_socket, false, read_slowly, 0.5, never_skip, no_wrapper},
    {"terminal_read_slowly", "a terminal read slowly",
     1024, terminal_output, false, read_slowly, pty_window_s, never_skip,
     no_wrapper},
    {"pipe_reader_back_after_2s", "a full pipe, the reader back after 2 s",
     128, pipe_output, true, read_at<2000>, 0.3, never_skip, no_wrapper},
    {"unix_socket_reader_back_after_2s",
     "a full UNIX socket, the reader back after 2 s",
     128, unix_socket, true, read_at<2000>, 0.3, never_skip, no_wrapper},
    {"terminal_reader_back_after_2s",
     "a full terminal, the reader back after 2 s",
     128, terminal_output, true, read_at<2000>, pty_window_s, never_skip,
     no_wrapper},
    {"pipe_reader_gone_while_waiting",
     "a full pipe whose reader goes at 0.3 s",
     16, pipe_output, true, reader_gone_at_300ms, 0.3, never_skip,
     no_wrapper},
    {"no_descriptor_left_while_waiting",
     "a full pipe, a limit of no descriptors set at 0.3 s, the reader at "
     "1.5 s",
     16, pipe_output, true, no_descriptor_left_at_300ms,
     0.3, unless_descriptors_can_be_limited, no_wrapper},
};
// clang-format on

enum class carried { table, report };

struct outcome {
    std::string got;  // what the reader got, after the filler
    result r;
    double ended_s = 0;  // when the program ended, from its start
};

outcome run_once(const condition& c, carried what, bool non_blocking) {
    scene s = c.make();
    std::size_t filled = 0;
    if (c.filled || what == carried::report) {
        filled = fill_until_full(s.ends.write);
    }
    int flags = fcntl(s.ends.write.get(), F_GETFL);
    if (fcntl(s.ends.write.get(), F_SETFL,
              non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
        fail_setup("fcntl");
    }
    temporary_directory net;
    if (what == carried::table) {
        net.write("tcp", table_of(c.table_kib * 1024));
    }
    options o;
    o.net_dir = net.path();
    (what == carried::table ? o.out : o.err) = given(s.ends.write);
    o.wrapper = c.wrapper();
    o.time_limit_ms = 60'000;
    process running = spawn(o);
    s.ends.write.reset();
    auto zero = running.started();
    // A reader from the start keeps the program from sleeping, or may.
    if (c.meanwhile != read_at_once && c.meanwhile != read_slowly) {
        const pid_t program =
            o.wrapper.empty() ? running.pid : traced_program(running);
        // Where the output still had room, the run may end first.
        try {
            wait_until_blocked_in(running,
                                  non_blocking
                                      ? std::vector{call::wait, call::pause}
                                      : std::vector{call::write},
                                  program);
        } catch (const std::runtime_error&) {
            if (!running.ended()) {
                throw;
            }
        }
        zero = std::chrono::steady_clock::now();
    }
    std::atomic<bool> reading{true};
    std::atomic<double> ended_s{0};
    std::thread watch([&] {
        while (reading && !running.ended()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ended_s = std::chrono::duration<double>(
                      std::chrono::steady_clock::now() - zero)
                      .count();
    });
    std::string got;
    try {
        got = c.meanwhile(timeline{s, running, zero});
    } catch (...) {
        reading = false;
        watch.join();
        throw;
    }
    watch.join();
    outcome o_{got.substr(std::min(filled, got.size())), running.finish(),
               ended_s};
    if (got.size() < filled) {
        o_.got = "(" + std::to_string(got.size()) +
                 " bytes, fewer than the "
                 "filler's " +
                 std::to_string(filled) + ")";
    }
    return o_;
}

class wait_as_blocking
    : public ::testing::TestWithParam<std::tuple<condition, carried>> {};

TEST_P(wait_as_blocking, ends_as_the_blocking_run) {
    const auto& [c, what] = GetParam();
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(c.can_run());
    SCOPED_TRACE(c.what);
    auto blocking =
        std::async(std::launch::async, run_once, std::cref(c), what, false);
    outcome non_blocking = run_once(c, what, true);
    outcome oracle = blocking.get();
    // Both outcomes, for a reader of the results who compares kernels.
    for (const auto& [mode, o] : {std::pair{"blocking", &oracle},
                                  std::pair{"non-blocking", &non_blocking}}) {
        std::cout << mode << ": ended at " << o->ended_s << " s, "
                  << o->got.size() << " bytes read; " << o->r.describe()
                  << "\n";
    }
    EXPECT_EQ(non_blocking.r.status, oracle.r.status)
        << "non-blocking: " << non_blocking.r.describe()
        << "\nblocking: " << oracle.r.describe();
    EXPECT_EQ(non_blocking.got.size(), oracle.got.size());
    EXPECT_TRUE(non_blocking.got == oracle.got)
        << "what the reader got differs";
    EXPECT_EQ(non_blocking.r.out, oracle.r.out);
    EXPECT_EQ(non_blocking.r.err, oracle.r.err);
    EXPECT_NEAR(non_blocking.ended_s, oracle.ended_s, c.window_s)
        << "non-blocking ended at " << non_blocking.ended_s
        << " s, blocking at " << oracle.ended_s << " s";
    // A wait that sleeps costs next to nothing however long it lasts.
    EXPECT_LE(non_blocking.r.cpu_s,
              oracle.r.cpu_s + 0.05 + 0.1 * non_blocking.ended_s)
        << "non-blocking: " << non_blocking.r.describe()
        << "\nblocking: " << oracle.r.describe();
}

INSTANTIATE_TEST_SUITE_P(conditions, wait_as_blocking,
                         ::testing::Combine(::testing::ValuesIn(conditions),
                                            ::testing::Values(carried::table,
                                                              carried::report)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == carried::table
                                         ? "_table"
                                         : "_report");
                         });

}  // namespace
