// SPDX-License-Identifier: MIT
#line 3 "main.cpp"
// tcptable: copy the kernel's IPv4 TCP connection table to standard output.
//
// The table is passed on exactly as the kernel wrote it, followed by one
// newline. It is read whole before anything is written, so a run that cannot
// read it leaves standard output empty and says why on standard error.
//
// The directive above names this file in the failure report. The path a
// compiler is handed differs from build to build, and so does what a
// prefix map makes of it. The name in a #line every compiler takes as it
// stands, and the numbering stays as it is.

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

constexpr char connections_file_path[] = "/proc/net/tcp";

// Standard output has no path of its own; this is the name a failed write
// is reported under.
constexpr char standard_output_path[] = "/dev/stdout";

// One failed operation, or none at all when `operation` is null.
struct error {
    const char* operation = nullptr;
    const char* path = nullptr;
    int number = 0;
};

struct buffer {
    char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

// Taken apart where it is returned, which cppcheck does not follow.
struct read_result {
    // cppcheck-suppress unusedStructMember
    buffer data;
    // cppcheck-suppress unusedStructMember
    error err;
};

// A place in the source: where `here` is called, or, as the default of a
// parameter, where the function that has it is called. The compiler fills
// it in, so a failure report needs nothing at run time to say where it
// was.
struct place {
    const char* function;
    const char* file;
    unsigned line;
};

constexpr place here(const char* function = __builtin_FUNCTION(),
                     const char* file = __builtin_FILE(),
                     unsigned line = __builtin_LINE()) {
    return {function, file, line};
}

void read_connections_file(const place& called_from = here());
read_result read_file(const char* path);
error write_to_standard_output(const buffer& data);
void check(const error& e, const place& called_from = here());

}  // namespace

int main() {
    read_connections_file();
    return 0;
}

namespace {

// The one active call that `check` is not handed: where `main` called in.
place reader_called_from;

void read_connections_file(const place& called_from) {
    reader_called_from = called_from;
    auto [data, err] = read_file(connections_file_path);
    check(err);
    // The read always stops with room to spare: the read that finds the end
    // needs at least one free byte to ask for.
    data.bytes[data.size++] = '\n';
    check(write_to_standard_output(data));
}

// Owns an open descriptor, so that it is closed on every way out of a read.
class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    // Nothing was written through it, so a failed close loses nothing.
    ~descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// Most tables fit here, which spares the common run any allocation.
constexpr std::size_t initial_capacity = std::size_t{256} * 1024;
alignas(4096) char initial_bytes[initial_capacity];

// Larger buffers are mapped in whole huge pages and asked to be backed by
// them. A buffer of 4 KiB pages costs several times as much to fill: a page
// fault for every 4 KiB read into it.
constexpr std::size_t huge_page = std::size_t{2} << 20;

// A reported size is trusted only this far as a first capacity; past it the
// buffer grows with what is really there.
constexpr std::size_t largest_first_capacity = std::size_t{1} << 30;

// A table of the kernel's comes a page at a time, in whole records. A read
// offered less room splits a record, and costs one more read to finish it.
constexpr std::size_t page = 4096;

std::size_t in_huge_pages(std::size_t capacity) {
    return (capacity + huge_page - 1) & ~(huge_page - 1);
}

void ask_for_huge_pages(char* bytes, std::size_t capacity) {
    // Only a hint: without huge pages the buffer works all the same.
    madvise(bytes, capacity, MADV_HUGEPAGE);
}

// Returns null when no such room can be had.
char* map_room(std::size_t capacity) {
    void* bytes = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) {
        return nullptr;
    }
    ask_for_huge_pages(static_cast<char*>(bytes), capacity);
    return static_cast<char*>(bytes);
}

void make_first_room(buffer& data, std::size_t capacity) {
    data.bytes = initial_bytes;
    data.capacity = initial_capacity;
    if (capacity > initial_capacity) {
        capacity = in_huge_pages(capacity);
        // A size that no room can be had for is not the content's size;
        // then the content decides, from the small start.
        if (char* bytes = map_room(capacity)) {
            data.bytes = bytes;
            data.capacity = capacity;
        }
    }
}

bool grow(buffer& data) {
    if (data.capacity > SIZE_MAX / 4) {
        return false;
    }
    std::size_t capacity = in_huge_pages(data.capacity * 2);
    char* bytes;
    if (data.bytes == initial_bytes) {
        bytes = map_room(capacity);
        if (bytes != nullptr) {
            std::memcpy(bytes, data.bytes, data.size);
        }
    } else {
        // Moves the pages, not the bytes in them.
        void* moved =
            mremap(data.bytes, data.capacity, capacity, MREMAP_MAYMOVE);
        bytes = moved == MAP_FAILED ? nullptr : static_cast<char*>(moved);
        if (bytes != nullptr) {
            ask_for_huge_pages(bytes, capacity);
        }
    }
    if (bytes == nullptr) {
        return false;
    }
    data.bytes = bytes;
    data.capacity = capacity;
    return true;
}

// What was read before a failure is never shown, and its memory may be
// what the failure report needs.
read_result failed_read(buffer& data, const char* operation, const char* path,
                        int number) {
    if (data.bytes != nullptr && data.bytes != initial_bytes) {
        munmap(data.bytes, data.capacity);
    }
    return {{}, {operation, path, number}};
}

int open_for_reading(const char* path) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The size a file reports only sets the first capacity: /proc reports 0 and
// sysfs 4096 whatever they hold, so the end is where a read returns nothing.
read_result read_file(const char* path) {
    buffer data;
    descriptor fd{open_for_reading(path)};
    if (fd.get() < 0) {
        return failed_read(data, "open", path, errno);
    }

    struct stat status;
    std::size_t reported = 0;
    if (fstat(fd.get(), &status) == 0 && status.st_size > 0) {
        reported =
            static_cast<std::uint64_t>(status.st_size) < largest_first_capacity
                ? static_cast<std::size_t>(status.st_size)
                : largest_first_capacity;
    }
    // One byte more than reported, so that the read that finds the end
    // needs no growth.
    make_first_room(data, reported + 1);

    for (;;) {
        // Up to the reported size the room was made for the content; past
        // it, the content is of unknown length and gets a page at least.
        std::size_t wanted = data.size <= reported ? 1 : page;
        if (data.capacity - data.size < wanted && !grow(data)) {
            return failed_read(data, "read", path, ENOMEM);
        }
        ssize_t n =
            read(fd.get(), data.bytes + data.size, data.capacity - data.size);
        if (n > 0) {
            data.size += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return {data, {}};
        } else if (errno != EINTR) {
            return failed_read(data, "read", path, errno);
        }
    }
}

// Standard output, or standard error for the report, may have been handed
// over in non-blocking mode. A full pipe, socket or terminal then means
// waiting as a blocking write would sleep, and to the same end. Only the
// write says how a run ends; the wait makes up no error of its own.
//
// A blocking write on a socket sleeps no longer than its send timeout.
// The rules are the kernel's:
// - getsockopt reports the timeout rounded up to whole ticks, and no sleep
//   ends before it (sock_get_timeout, net/core/sock.c).
// - Only sleeping spends it. A call that took something and then spends it
//   returns a short count, and one that took nothing fails with EAGAIN
//   (sk_stream_wait_memory, net/core/stream.c).
// - TCP, and every socket but a UNIX one, reads it once at the start of a
//   call (tcp_sendmsg_locked, net/ipv4/tcp.c). A UNIX socket reads it
//   afresh for each buffer it allocates (unix_stream_sendmsg,
//   net/unix/af_unix.c; sock_alloc_send_pskb, net/core/sock.c).
// - A stop (SIGSTOP, a freezer, a ptrace attach) ends a sleep on a finite
//   timeout with EINTR (sock_intr_errno, include/net/sock.h). The next
//   call starts with the timeout whole.
// So a blocking run fails only once a whole call takes nothing for the
// timeout. On anything but a socket a blocking write sleeps without end.
constexpr std::int64_t ns_per_ms = 1'000'000;
constexpr std::int64_t ns_per_s = 1'000'000'000;

// The kernel keeps timeouts of up to LONG_MAX ticks, centuries. One this
// long never runs out in a run, and added to the clock cannot overflow.
constexpr std::int64_t longest_timeout_ns = std::int64_t{1} << 62;

// A deadline that no clock reading reaches: no timeout.
constexpr std::int64_t never = INT64_MAX;

// The wait is epoll_wait, since a stop cuts it short with EINTR, as it cuts
// a blocking write's sleep. poll serves where epoll cannot be had, though
// it is restarted after a stop without a word. Neither tells of everything a
// write would meet: a UNIX socket whose peer shut down its reading is never
// reported. So a wait lasts a second at most. Then a stream socket is asked
// by a send of nothing, and any other output by the write.
//
// Waiting has to sleep, whatever the descriptor says. It may call itself
// ready while the write still answers "later": for room, a hang-up, or an
// error queue's time stamp. Or no wait can be had at all, with no
// descriptor left under the limit or a filter that refuses it. Then the
// program pauses on the clock, twice as long each time, from a millisecond
// to a tenth of a second. A pipe whose room another writer took first hardly
// notices the first pause. A descriptor that never takes more costs ten
// wake-ups a second, and a reader who comes back is served without a delay
// anyone would see.
constexpr int longest_wait_ms = 1000;
constexpr int first_pause_ms = 1;
constexpr int longest_pause_ms = 100;

// The monotonic clock, which no setting of the time moves.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t after(std::int64_t now, std::int64_t ns) {
    return now > never - ns ? never : now + ns;
}

// What an output that answered EAGAIN is, looked at once, at that first
// answer. What it is decides whether to wait, not its flags: whoever
// shares the description may change them while the program waits. If it
// has meanwhile become blocking, the next write simply blocks.
enum class output_kind {
    not_looked_at,
    // A regular file, a device, a file system that calls every file
    // ready: it would be asked forever, so its EAGAIN is a failed write.
    not_waited_on,
    // A pipe, a terminal, or an output that cannot be looked at, which
    // said "later" all the same.
    untimed,
    // A socket of messages, each taken whole or not at all.
    socket,
    stream_socket,
    unix_stream_socket,
};

bool is_socket(output_kind kind) {
    return kind == output_kind::socket || kind == output_kind::stream_socket ||
           kind == output_kind::unix_stream_socket;
}

// Whether the output's description is non-blocking now. Its flags tell
// whether a write's answer came after the kernel's own sleep, or at once.
bool is_non_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags < 0 || (flags & O_NONBLOCK) != 0;
}

struct output {
    output_kind kind = output_kind::not_looked_at;
    // The epoll set that watches it, made at the first wait; none where it
    // cannot be had.
    descriptor watcher{-1};
    bool watcher_tried = false;
};

output_kind kind_of_output(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return output_kind::untimed;
    }
    if (S_ISSOCK(status.st_mode)) {
        int type = 0;
        int domain = 0;
        socklen_t length = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
            type != SOCK_STREAM) {
            return output_kind::socket;
        }
        length = sizeof domain;
        bool is_unix =
            getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
            domain == AF_UNIX;
        return is_unix ? output_kind::unix_stream_socket
                       : output_kind::stream_socket;
    }
    if (S_ISFIFO(status.st_mode) ||
        (S_ISCHR(status.st_mode) && isatty(fd) == 1)) {
        return output_kind::untimed;
    }
    return output_kind::not_waited_on;
}

// The send timeout as the kernel reports it, or 0 for none.
std::int64_t send_timeout_ns(int fd) {
    timeval timeout{};
    socklen_t length = sizeof timeout;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &length) != 0) {
        return 0;
    }
    if (timeout.tv_sec >= longest_timeout_ns / ns_per_s) {
        return longest_timeout_ns;
    }
    return std::int64_t{timeout.tv_sec} * ns_per_s +
           std::int64_t{timeout.tv_usec} * 1000;
}

// The blocking write call that the program's writes stand in for. It
// begins at the first write and ends where the blocking one would: once
// everything is taken, at a short count, or at EINTR.
struct blocking_call {
    bool took_something = false;
    // Whether the send timeout is being spent, and when it runs out.
    bool timed = false;
    std::int64_t deadline_ns = never;
    // The last wait called the output ready, and the write took nothing.
    bool ready_but_refused = false;
    int pause_ms = first_pause_ms;
};

// Sleeps on the clock, which needs no descriptor; returns false where a
// stop cut the pause short. A filter may refuse one way to sleep, so each
// is tried in turn. sigtimedwait comes first, as a stop cuts it short too.
// Where every way is refused, nothing is left that sleeps without a
// descriptor, and the write is asked again at once.
bool pause_for(blocking_call& call, int limit_ms) {
    int ms = std::min(call.pause_ms, limit_ms);
    call.pause_ms = std::min(call.pause_ms * 2, longest_pause_ms);
    timespec length{ms / 1000, static_cast<long>(ms % 1000 * ns_per_ms)};
    sigset_t none;
    sigemptyset(&none);
    int slept = sigtimedwait(&none, nullptr, &length);
    if (slept < 0 && errno == EAGAIN) {
        return true;
    }
    if (slept < 0 && errno == EINTR) {
        return false;
    }
    int number = clock_nanosleep(CLOCK_MONOTONIC, 0, &length, nullptr);
    if (number == 0) {
        return true;
    }
    if (number == EINTR) {
        return false;
    }
    timeval span{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
    return select(0, nullptr, nullptr, nullptr, &span) == 0 || errno != EINTR;
}

// Sleeps until the output has room, or `limit_ms` at most; returns as poll
// does. An epoll set refused once is given up for poll.
int sleep_until_writable(int fd, output& out, int limit_ms) {
    if (!out.watcher_tried) {
        out.watcher_tried = true;
        descriptor watcher{epoll_create1(EPOLL_CLOEXEC)};
        epoll_event event{};
        event.events = EPOLLOUT;
        if (watcher.get() >= 0 &&
            epoll_ctl(watcher.get(), EPOLL_CTL_ADD, fd, &event) == 0) {
            out.watcher.reset(watcher.release());
        }
    }
    if (out.watcher.get() >= 0) {
        epoll_event event{};
        int ready = epoll_wait(out.watcher.get(), &event, 1, limit_ms);
        if (ready >= 0 || errno == EINTR) {
            return ready;
        }
        int number = errno;
        out.watcher.reset();
        errno = number;
        return ready;
    }
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, limit_ms);
}

bool is_stream(output_kind kind) {
    return kind == output_kind::stream_socket ||
           kind == output_kind::unix_stream_socket;
}

// Whether a stream socket has what its wait cannot tell of, such as a
// peer that shut down its reading. A send of nothing meets it and takes
// nothing. Room is not news: the kernel wakes a sleeping write only once
// the socket is writable, as the wait reports it, so the write is not
// asked before.
bool has_news(int fd) {
    return send(fd, nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
           errno != EAGAIN;
}

// The wait's limit: what is left of the timeout, rounded up so that the
// write asked after the wait finds it spent, and a second at most.
int limit_ms(std::int64_t deadline_ns, std::int64_t now) {
    std::int64_t left = deadline_ns - now;
    if (left >= std::int64_t{longest_wait_ms} * ns_per_ms) {
        return longest_wait_ms;
    }
    return static_cast<int>(left / ns_per_ms + (left % ns_per_ms != 0));
}

// Called after a write that took nothing answered EAGAIN, on an output
// that can be waited on. Returns false once a call that took nothing has
// spent its send timeout: the blocking write's EAGAIN is then the outcome.
// Every other way out leads to the write, asked again.
bool wait_for_room(int fd, output& out, blocking_call& call) {
    std::int64_t now = now_ns();
    if (!call.timed) {
        call.timed = true;
        std::int64_t timeout_ns = is_socket(out.kind) ? send_timeout_ns(fd) : 0;
        call.deadline_ns = timeout_ns == 0 ? never : after(now, timeout_ns);
    }
    if (now >= call.deadline_ns) {
        if (!call.took_something) {
            return false;
        }
        // The blocking call returns its short count here.
        call = blocking_call{};
        return true;
    }
    if (call.ready_but_refused) {
        if (!pause_for(call, limit_ms(call.deadline_ns, now))) {
            call = blocking_call{};
            return true;
        }
        now = now_ns();
        if (now >= call.deadline_ns) {
            // The write is asked once more, as the blocking one is at the
            // end of its sleep.
            return true;
        }
    }
    for (;;) {
        int ready =
            sleep_until_writable(fd, out, limit_ms(call.deadline_ns, now));
        if (ready < 0 && errno == EINTR) {
            call = blocking_call{};
            return true;
        }
        call.ready_but_refused = ready > 0;
        if (ready < 0 && !pause_for(call, limit_ms(call.deadline_ns, now))) {
            call = blocking_call{};
        }
        if (ready != 0 || !is_stream(out.kind)) {
            return true;
        }
        now = now_ns();
        if (now >= call.deadline_ns || has_news(fd)) {
            return true;
        }
    }
}

// Whether a socket's EAGAIN is the kernel's own, at the end of a blocking
// write's sleep: the description is blocking, and the write took the
// timeout to answer. One made blocking after an answer at once still waits.
bool slept_out_its_timeout(int fd, std::int64_t asked_ns) {
    if (is_non_blocking(fd)) {
        return false;
    }
    std::int64_t timeout_ns = send_timeout_ns(fd);
    return timeout_ns > 0 && now_ns() - asked_ns >= timeout_ns;
}

// Returns 0, or the error number of the write that failed. A pipe shared
// with another writer may answer EAGAIN again after a wait that found
// room: it is waited on again.
int write_all(int fd, const char* bytes, std::size_t size) {
    output out;
    blocking_call call;
    while (size > 0) {
        // When this write was asked: how long it took to answer tells a
        // blocking socket's sleep from an answer at once.
        std::int64_t asked_ns = now_ns();
        ssize_t n = write(fd, bytes, size);
        if (n > 0) {
            bytes += n;
            size -= static_cast<std::size_t>(n);
            if (is_socket(out.kind) && !is_non_blocking(fd)) {
                // The kernel's own call ended here, at its short count.
                call = blocking_call{};
                continue;
            }
            call.took_something = true;
            call.ready_but_refused = false;
            call.pause_ms = first_pause_ms;
            if (out.kind == output_kind::unix_stream_socket) {
                call.timed = false;
            }
            continue;
        }
        // A device that takes nothing and says nothing would be asked
        // forever; like a full one, it has no room.
        if (n == 0) {
            return ENOSPC;
        }
        int number = errno;
        if (number == EINTR) {
            call = blocking_call{};
            continue;
        }
        if (number != EAGAIN) {
            return number;
        }
        if (out.kind == output_kind::not_looked_at) {
            out.kind = kind_of_output(fd);
        }
        if (out.kind == output_kind::not_waited_on ||
            (is_socket(out.kind) && slept_out_its_timeout(fd, asked_ns)) ||
            !wait_for_room(fd, out, call)) {
            return EAGAIN;
        }
    }
    return 0;
}

// A reader that has gone away ends the run as it ends any program in a
// pipeline. So it does even where SIGPIPE was ignored or blocked at start.
[[noreturn]] void end_by_broken_pipe() {
    // Neither can fail with these arguments.
    (void)signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
    (void)raise(SIGPIPE);
    // Not reached; a [[noreturn]] function must not fall off its end.
    // cppcheck-suppress unreachableCode
    _exit(128 + SIGPIPE);
}

error write_to_standard_output(const buffer& data) {
    int number = write_all(STDOUT_FILENO, data.bytes, data.size);
    if (number == EPIPE) {
        end_by_broken_pipe();
    }
    if (number != 0) {
        return {"write", standard_output_path, number};
    }
    return {};
}

// The C library's descriptions with their first letter in lower case, fixed
// here so that no locale or environment can change a report. Each is keyed
// by the error's name, since architectures number their errors
// differently; a number without an entry is reported by number.
struct description {
    int number;
    // Read through the search, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    const char* text;
};
constexpr description descriptions[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {E2BIG, "argument list too long"},
    {ENOEXEC, "exec format error"},
    {EBADF, "bad file descriptor"},
    {ECHILD, "no child processes"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {ENOTBLK, "block device required"},
    {EBUSY, "device or resource busy"},
    {EEXIST, "file exists"},
    {EXDEV, "invalid cross-device link"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ENOTTY, "inappropriate ioctl for device"},
    {ETXTBSY, "text file busy"},
    {EFBIG, "file too large"},
    {ENOSPC, "no space left on device"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {EMLINK, "too many links"},
    {EPIPE, "broken pipe"},
    {EDOM, "numerical argument out of domain"},
    {ERANGE, "numerical result out of range"},
    {EDEADLK, "resource deadlock avoided"},
    {ENAMETOOLONG, "file name too long"},
    {ENOLCK, "no locks available"},
    {ENOSYS, "function not implemented"},
    {ENOTEMPTY, "directory not empty"},
    {ELOOP, "too many levels of symbolic links"},
    {ENOMSG, "no message of desired type"},
    {EIDRM, "identifier removed"},
    {ECHRNG, "channel number out of range"},
    {EL2NSYNC, "level 2 not synchronized"},
    {EL3HLT, "level 3 halted"},
    {EL3RST, "level 3 reset"},
    {ELNRNG, "link number out of range"},
    {EUNATCH, "protocol driver not attached"},
    {ENOCSI, "no CSI structure available"},
    {EL2HLT, "level 2 halted"},
    {EBADE, "invalid exchange"},
    {EBADR, "invalid request descriptor"},
    {EXFULL, "exchange full"},
    {ENOANO, "no anode"},
    {EBADRQC, "invalid request code"},
    {EBADSLT, "invalid slot"},
    {EBFONT, "bad font file format"},
    {ENOSTR, "device not a stream"},
    {ENODATA, "no data available"},
    {ETIME, "timer expired"},
    {ENOSR, "out of streams resources"},
    {ENONET, "machine is not on the network"},
    {ENOPKG, "package not installed"},
    {EREMOTE, "object is remote"},
    {ENOLINK, "link has been severed"},
    {EADV, "advertise error"},
    {ESRMNT, "srmount error"},
    {ECOMM, "communication error on send"},
    {EPROTO, "protocol error"},
    {EMULTIHOP, "multihop attempted"},
    {EDOTDOT, "RFS specific error"},
    {EBADMSG, "bad message"},
    {EOVERFLOW, "value too large for defined data type"},
    {ENOTUNIQ, "name not unique on network"},
    {EBADFD, "file descriptor in bad state"},
    {EREMCHG, "remote address changed"},
    {ELIBACC, "can not access a needed shared library"},
    {ELIBBAD, "accessing a corrupted shared library"},
    {ELIBSCN, ".lib section in a.out corrupted"},
    {ELIBMAX, "attempting to link in too many shared libraries"},
    {ELIBEXEC, "cannot exec a shared library directly"},
    {EILSEQ, "invalid or incomplete multibyte or wide character"},
    {ERESTART, "interrupted system call should be restarted"},
    {ESTRPIPE, "streams pipe error"},
    {EUSERS, "too many users"},
    {ENOTSOCK, "socket operation on non-socket"},
    {EDESTADDRREQ, "destination address required"},
    {EMSGSIZE, "message too long"},
    {EPROTOTYPE, "protocol wrong type for socket"},
    {ENOPROTOOPT, "protocol not available"},
    {EPROTONOSUPPORT, "protocol not supported"},
    {ESOCKTNOSUPPORT, "socket type not supported"},
    {EOPNOTSUPP, "operation not supported"},
    {EPFNOSUPPORT, "protocol family not supported"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {ENETDOWN, "network is down"},
    {ENETUNREACH, "network is unreachable"},
    {ENETRESET, "network dropped connection on reset"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNRESET, "connection reset by peer"},
    {ENOBUFS, "no buffer space available"},
    {EISCONN, "transport endpoint is already connected"},
    {ENOTCONN, "transport endpoint is not connected"},
    {ESHUTDOWN, "cannot send after transport endpoint shutdown"},
    {ETOOMANYREFS, "too many references: cannot splice"},
    {ETIMEDOUT, "connection timed out"},
    {ECONNREFUSED, "connection refused"},
    {EHOSTDOWN, "host is down"},
    {EHOSTUNREACH, "no route to host"},
    {EALREADY, "operation already in progress"},
    {EINPROGRESS, "operation now in progress"},
    {ESTALE, "stale NFS file handle"},
    {EUCLEAN, "structure needs cleaning"},
    {ENOTNAM, "not a XENIX named type file"},
    {ENAVAIL, "no XENIX semaphores available"},
    {EISNAM, "is a named type file"},
    {EREMOTEIO, "remote I/O error"},
    {EDQUOT, "disk quota exceeded"},
    {ENOMEDIUM, "no medium found"},
    {EMEDIUMTYPE, "wrong medium type"},
    {ECANCELED, "operation canceled"},
    {ENOKEY, "required key not available"},
    {EKEYEXPIRED, "key has expired"},
    {EKEYREVOKED, "key has been revoked"},
    {EKEYREJECTED, "key was rejected by service"},
    {EOWNERDEAD, "owner died"},
    {ENOTRECOVERABLE, "state not recoverable"},
    {ERFKILL, "operation not possible due to RF-kill"},
// Only some architectures' numberings have these.
#ifdef EPROCLIM
    {EPROCLIM, "too many processes"},
#endif
};

// The failure report is built here and written in one piece, so that it
// cannot interleave with anything else written to the same standard error.
char report[16 * 1024];
std::size_t report_size = 0;

void append(const char* text) {
    std::size_t length = std::strlen(text);
    std::size_t room = sizeof report - report_size;
    if (length > room) {
        length = room;
    }
    // The report is bytes with a length, never a C string.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(report + report_size, text, length);
    report_size += length;
}

void append_number(int value) {
    char digits[16];
    char* start = digits + sizeof digits;
    *--start = '\0';
    // Negative numbers are counted down, so that the most negative has
    // digits too.
    int rest = value;
    do {
        *--start =
            static_cast<char>('0' + (rest < 0 ? -(rest % 10) : rest % 10));
        rest /= 10;
    } while (rest != 0);
    if (value < 0) {
        *--start = '-';
    }
    append(start);
}

void append_description(int number) {
    const auto* found = std::find_if(
        std::begin(descriptions), std::end(descriptions),
        [number](const description& d) { return d.number == number; });
    if (found != std::end(descriptions)) {
        append(found->text);
        return;
    }
    append("errno ");
    append_number(number);
}

void append_place(const place& p) {
    append("\t");
    append(p.function);
    append(" (");
    append(p.file);
    append(":");
    append_number(static_cast<int>(p.line));
    append(")\n");
}

// The active calls, innermost first, are the path to `check`, which is
// fixed: where the report is made, where `check` was called, and where
// `main` called in.
[[noreturn]] __attribute__((cold)) void report_and_exit(
    const error& e, const place& reported_at, const place& check_called_from) {
    append("panic: ");
    append(e.operation);
    append(" ");
    append(e.path);
    append(": ");
    append_description(e.number);
    append("\n\ntrace of active calls, innermost first:\n");
    append_place(reported_at);
    append_place(check_called_from);
    append_place(reader_called_from);
    // A standard error that is closed, full or a pipe nobody reads takes
    // what it can; the outcome of the run is the failure, whatever it
    // took.
    (void)signal(SIGPIPE, SIG_IGN);
    write_all(STDERR_FILENO, report, report_size);
    _exit(2);
}

void check(const error& e, const place& called_from) {
    if (e.operation != nullptr) [[unlikely]] {
        report_and_exit(e, here(), called_from);
    }
}

}  // namespace
