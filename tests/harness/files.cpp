// SPDX-License-Identifier: MIT
#include "files.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tcptable_test {

// Wraps POSIX calls on descriptors, pipes and files, and reports failed setup in one of two ways.
// The test's own process throws through fail_setup, while a forked child prints a line and exits
// with 125. Both take the reason from errno, so they must run before another call changes it.
// Descriptors opened here pass to their users in unique_fd, which closes them even when an
// exception unwinds.
void child_failed(const char* what) {
    // The number too, after a tab, for the probe that reads it back.
    int number = errno;
    dprintf(STDERR_FILENO, "test harness: %s: %s\t%d\n", what,
            std::strerror(number), number);
    // Unlike exit, this runs no atexit handlers and flushes no stdio buffers copied from the
    // parent at the fork.
    _exit(125);
}

void fail_setup(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string read_all(int fd, const std::string& what) {
    std::string text;
    // A file's size is known, and it may be a gibibyte: room for all of
    // it at once spares copying it over as it grows.
    struct stat status;
    // The size is only a hint: the loop below still reads to the end, whatever was reserved.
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

void unique_fd::reset(int fd) {
    // Moving an object onto itself is harmless: with 5 held, the exchange leaves -1, so nothing is
    // closed and 5 is stored again.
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

void make_non_blocking(const unique_fd& fd) {
    // Keeps the other status flags. They belong to the open file description, so duplicates of the
    // descriptor turn non-blocking too.
    if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
        fail_setup("fcntl F_SETFL");
    }
}

void shrink_pipe(const unique_fd& fd) {
    // Success returns the capacity the kernel chose, rounded up from 1, so only a negative result
    // is an error.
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
            // Full for this round. A pipe holding 65536 bytes takes 16 whole fillers before it
            // gets here.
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
        // Never asks for more than is still wanted: with `until` 10000 and full chunks of 4096,
        // the last read asks for 1808.
        ssize_t n = read(fd, chunk.data(),
                         std::min(chunk.size(), how.until - text.size()));
        // Counts interrupted reads and the one that finds the end as well.
        ++reads;
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An error ends the reading just as the end does, and the caller gets what had come.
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

std::string first_line_of(const char* path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string fixture_base() {
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

temporary_directory::temporary_directory() {
    std::string pattern = fixture_base() + "/tcptable-test-XXXXXX";
    // Replaces the X's in place, so the string holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        fail_setup("mkdtemp");
    }
    path_ = pattern;
}

temporary_directory::~temporary_directory() {
    // Depth first, since a directory must be empty to be removed; symbolic links are removed
    // themselves, not followed.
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
    // A write may take only part, so the rest is offered again.
    while (!content.empty()) {
        ssize_t n = ::write(fd.get(), content.data(), content.size());
        if (n < 0) {
            fail_setup("write fixture");
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // Set last and on the descriptor, so the umask does not trim the mode as it would at creation.
    fchmod(fd.get(), mode);
}

std::string read_file(const std::string& path) {
    // The temporary owner lives until the full expression ends, so the file closes only after it
    // is read.
    return read_all(open_file(path, O_RDONLY).get(), path);
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        // A last line without a newline still counts: "a\n\nb" gives "a", "" and "b", while "a\n"
        // gives just "a".
        if (end == std::string_view::npos) {
            result.emplace_back(text);
            break;
        }
        result.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return result;
}

}  // namespace tcptable_test
