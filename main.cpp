// tcptable: copy the kernel's IPv4 TCP connection table to standard output.
//
// The table is passed on exactly as the kernel wrote it, followed by one
// newline. It is read whole before anything is written, so a run that cannot
// read it leaves standard output empty and says why on standard error.

#include <backtrace.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

void read_connections_file();
read_result read_file(const char* path);
error write_to_standard_output(const buffer& data);
void check(const error& e);

}  // namespace

int main() {
    read_connections_file();
    return 0;
}

namespace {

void read_connections_file() {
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

private:
    int fd_;
};

// Most tables fit here, which spares the common run any allocation.
constexpr std::size_t initial_capacity = std::size_t{256} * 1024;
alignas(4096) char initial_bytes[initial_capacity];

// Larger buffers are mapped in whole huge pages and asked to be backed by
// them: filling a buffer of 4 KiB pages costs several times as much, a page
// fault for every 4 KiB read into it.
constexpr std::size_t huge_page = std::size_t{2} << 20;

// A reported size is trusted only this far as a first capacity; past it the
// buffer grows with what is really there.
constexpr std::size_t largest_first_capacity = std::size_t{1} << 30;

// A table of the kernel's comes a page at a time, in whole records; a read
// offered less room splits a record and costs one more read to finish it.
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
read_result fail(buffer& data, const char* operation, const char* path,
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
        return fail(data, "open", path, errno);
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
            return fail(data, "read", path, ENOMEM);
        }
        ssize_t n =
            read(fd.get(), data.bytes + data.size, data.capacity - data.size);
        if (n > 0) {
            data.size += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return {data, {}};
        } else if (errno != EINTR) {
            return fail(data, "read", path, errno);
        }
    }
}

// Standard output may have been handed over in non-blocking mode; a full
// pipe or terminal then means waiting, not failing.
int wait_until_writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Returns 0, or the error number of the write that failed.
int write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n >= 0) {
            bytes += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        int number = errno;
        if (number == EAGAIN) {
            number = wait_until_writable(fd);
        }
        if (number != 0 && number != EINTR) {
            return number;
        }
    }
    return 0;
}

// A reader that has gone away ends the run the way it ends any program in a
// pipeline, even when this process was started with SIGPIPE ignored or
// blocked.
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
// here so that no locale or environment can change a report. Numbers
// without an entry are reported by number.
constexpr const char* descriptions[] = {
    nullptr,
    "operation not permitted",
    "no such file or directory",
    "no such process",
    "interrupted system call",
    "input/output error",
    "no such device or address",
    "argument list too long",
    "exec format error",
    "bad file descriptor",
    "no child processes",
    "resource temporarily unavailable",
    "cannot allocate memory",
    "permission denied",
    "bad address",
    "block device required",
    "device or resource busy",
    "file exists",
    "invalid cross-device link",
    "no such device",
    "not a directory",
    "is a directory",
    "invalid argument",
    "too many open files in system",
    "too many open files",
    "inappropriate ioctl for device",
    "text file busy",
    "file too large",
    "no space left on device",
    "illegal seek",
    "read-only file system",
    "too many links",
    "broken pipe",
    "numerical argument out of domain",
    "numerical result out of range",
    "resource deadlock avoided",
    "file name too long",
    "no locks available",
    "function not implemented",
    "directory not empty",
    "too many levels of symbolic links",
    nullptr,
    "no message of desired type",
    "identifier removed",
    "channel number out of range",
    "level 2 not synchronized",
    "level 3 halted",
    "level 3 reset",
    "link number out of range",
    "protocol driver not attached",
    "no CSI structure available",
    "level 2 halted",
    "invalid exchange",
    "invalid request descriptor",
    "exchange full",
    "no anode",
    "invalid request code",
    "invalid slot",
    nullptr,
    "bad font file format",
    "device not a stream",
    "no data available",
    "timer expired",
    "out of streams resources",
    "machine is not on the network",
    "package not installed",
    "object is remote",
    "link has been severed",
    "advertise error",
    "srmount error",
    "communication error on send",
    "protocol error",
    "multihop attempted",
    "RFS specific error",
    "bad message",
    "value too large for defined data type",
    "name not unique on network",
    "file descriptor in bad state",
    "remote address changed",
    "can not access a needed shared library",
    "accessing a corrupted shared library",
    ".lib section in a.out corrupted",
    "attempting to link in too many shared libraries",
    "cannot exec a shared library directly",
    "invalid or incomplete multibyte or wide character",
    "interrupted system call should be restarted",
    "streams pipe error",
    "too many users",
    "socket operation on non-socket",
    "destination address required",
    "message too long",
    "protocol wrong type for socket",
    "protocol not available",
    "protocol not supported",
    "socket type not supported",
    "operation not supported",
    "protocol family not supported",
    "address family not supported by protocol",
    "address already in use",
    "cannot assign requested address",
    "network is down",
    "network is unreachable",
    "network dropped connection on reset",
    "software caused connection abort",
    "connection reset by peer",
    "no buffer space available",
    "transport endpoint is already connected",
    "transport endpoint is not connected",
    "cannot send after transport endpoint shutdown",
    "too many references: cannot splice",
    "connection timed out",
    "connection refused",
    "host is down",
    "no route to host",
    "operation already in progress",
    "operation now in progress",
    "stale NFS file handle",
    "structure needs cleaning",
    "not a XENIX named type file",
    "no XENIX semaphores available",
    "is a named type file",
    "remote I/O error",
    "disk quota exceeded",
    "no medium found",
    "wrong medium type",
    "operation canceled",
    "required key not available",
    "key has expired",
    "key has been revoked",
    "key was rejected by service",
    "owner died",
    "state not recoverable",
    "operation not possible due to RF-kill",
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

void append_number(std::uintmax_t value, unsigned base) {
    char digits[32];
    char* end = digits + sizeof digits;
    char* start = end;
    *--start = '\0';
    do {
        *--start = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    append(start);
}

void append_description(int number) {
    if (number >= 0 &&
        static_cast<std::size_t>(number) < std::size(descriptions) &&
        descriptions[number] != nullptr) {
        append(descriptions[number]);
        return;
    }
    append("errno ");
    if (number < 0) {
        append("-");
        append_number(
            static_cast<std::uintmax_t>(-static_cast<std::intmax_t>(number)),
            10);
    } else {
        append_number(static_cast<std::uintmax_t>(number), 10);
    }
}

struct trace {
    backtrace_state* state = nullptr;
    bool reached_main = false;
    bool failed = false;
};

void note_trace_failure(void* data, const char* /*message*/, int /*number*/) {
    static_cast<trace*>(data)->failed = true;
}

void append_frame(std::uintptr_t pc, const char* function, const char* file,
                  int line) {
    append("\t");
    if (function != nullptr) {
        append(function);
    } else {
        append("0x");
        append_number(pc, 16);
    }
    if (file != nullptr) {
        append(" (");
        append(file);
        append(":");
        append_number(static_cast<std::uintmax_t>(line), 10);
        append(")");
    }
    append("\n");
}

void append_symbol(void* data, std::uintptr_t pc, const char* symbol,
                   std::uintptr_t /*address*/, std::uintptr_t /*size*/) {
    static_cast<trace*>(data)->reached_main =
        symbol != nullptr && std::strcmp(symbol, "main") == 0;
    append_frame(pc, symbol, nullptr, 0);
}

// Frames past `main` belong to the C library's start-up and say nothing
// about this program.
int append_call(void* data, std::uintptr_t pc, const char* file, int line,
                const char* function) {
    auto* t = static_cast<trace*>(data);
    if (t->reached_main) {
        return 1;
    }
    if (function == nullptr) {
        // Without debug information the symbol table still names the frame.
        backtrace_syminfo(t->state, pc, append_symbol, note_trace_failure, t);
        return 0;
    }
    t->reached_main = std::strcmp(function, "main") == 0;
    append_frame(pc, function, file, line);
    return 0;
}

void write_report() {
    // Nothing more can be reported if standard error fails too.
    write_all(STDERR_FILENO, report, report_size);
}

// Kept out of line so that the trace can leave out its own frame and begin
// where the failure was checked.
[[noreturn]] __attribute__((noinline, cold)) void report_and_exit(
    const error& e) {
    append("panic: ");
    append(e.operation);
    append(" ");
    append(e.path);
    append(": ");
    append_description(e.number);
    append("\n\ntrace of active calls, innermost first:\n");

    trace t;
    std::size_t trace_start = report_size;
    t.state = backtrace_create_state(nullptr, 0, note_trace_failure, &t);
    if (t.state != nullptr) {
        backtrace_full(t.state, 1, append_call, note_trace_failure, &t);
    }
    if (t.state == nullptr || (t.failed && !t.reached_main)) {
        // The executable could not be read for names (no descriptor left,
        // say); the path to this call is fixed, so name it plainly.
        report_size = trace_start;
        append("\tcheck\n\tread_connections_file\n\tmain\n");
    }
    write_report();
    _exit(2);
}

void check(const error& e) {
    if (e.operation != nullptr) [[unlikely]] {
        report_and_exit(e);
    }
}

}  // namespace
