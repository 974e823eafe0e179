// SPDX-License-Identifier: MIT
#include "namespaces.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tcptable_test {

namespace {

void write_in_child(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) !=
                      static_cast<ssize_t>(text.size())) {
        child_failed(("write " + path).c_str());
    }
    close(fd);
}

// Makes this process root of a user namespace of its own, as whoever it was
// outside. It then has the capabilities a namespace's root has, over what that
// namespace owns.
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

}  // namespace

// A mount namespace of its own, in which the mounts that the run makes reach no
// other. Each mount that the run mounts on is made private before it is mounted
// on, rather than the whole tree at once from /. In a chroot, / is not the root
// of a mount, and the mount it lies in cannot be named.
void own_mount_namespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        child_failed("unshare CLONE_NEWNS");
    }
    make_private("/proc");
}

void replace_proc(const std::string& net_dir, const std::string& tcp_source) {
    // Both are taken before /proc is covered: the file put over the table's may
    // be one of the real /proc's. The rest of /proc is the real one too. The
    // runtimes of a sanitized build read the program's own maps through
    // /proc/self. A leak checker looks itself up by number, which stays what it
    // is across the exec.
    int tcp = -1;
    if (!tcp_source.empty()) {
        tcp = open_tree(AT_FDCWD, tcp_source.c_str(),
                        OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
        if (tcp < 0) {
            child_failed(("open_tree " + tcp_source).c_str());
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
    if (mount(net_dir.c_str(), "/proc/net", nullptr, MS_BIND | MS_REC,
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

// The capabilities that would override a file's mode are gone from what the
// exec can give. That holds whether the program runs as root of a namespace or
// not.
void drop_file_mode_override() {
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            child_failed("prctl PR_CAPBSET_DROP");
        }
    }
}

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

bool is_root() {
    return geteuid() == 0;
}

void own_user_namespace_unless_root() {
    if (!is_root()) {
        own_user_namespace();
    }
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

namespace {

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

// Why this user cannot have a user namespace with a mount namespace in it, by
// the cause found: a chroot, a setting, a filter. Empty where it can, and for
// root, who needs none.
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

}  // namespace

reason_to_skip unless_user_namespace() {
    return when(!why_no_user_namespace().empty(), skip_cause::user_namespace,
                "needs a user namespace, as it does not run as root, and "
                "cannot have one: " +
                    why_no_user_namespace());
}

}  // namespace tcptable_test
