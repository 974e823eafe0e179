// SPDX-License-Identifier: MIT
// Descriptors and files: what the harness owns, makes and reads. Also how its
// own setup fails, in the test or in a child it forked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tcptable_test {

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

// The test's own setup failed, so that no outcome of the program is known:
// throws, saying what failed and why.
[[noreturn]] void fail_setup(const std::string& what);
// In a forked child, where nothing can be reported but the exit status:
// says on standard error what failed and why, and ends the child.
[[noreturn]] void child_failed(const char* what);

// The two ends of a pipe or a socket pair, both close-on-exec: what is
// written to `write` is read from `read`.
struct channel {
    unique_fd read;
    unique_fd write;
};
channel make_pipe();
channel make_socket_pair();
void make_non_blocking(const unique_fd& fd);
// Shrinks a pipe to the least the kernel allows, a page, so that one
// page fills it.
void shrink_pipe(const unique_fd& fd);
// Makes an output non-blocking and writes '#' to it until it takes no more. It
// writes again once its buffers have settled: a terminal moves what it holds
// between two buffers a moment after the write. Returns how much it took.
std::size_t fill_until_full(const unique_fd& fd);
// Reads `fd` a chunk at a time, pausing before each read. It reads until its
// end, or until `until` bytes have come, since a terminal tells of no end.
// Counts the reads in `reads` where given.
struct slow_reader {
    std::size_t chunk = 4096;
    int pause_us = 200;
    std::size_t until = SIZE_MAX;
    std::size_t* reads = nullptr;
};
std::string read_slowly(int fd, const slow_reader& how = {});
// Reads from the descriptor's offset to its end; `what` names it in errors.
std::string read_all(int fd, const std::string& what);

// Opens `path`, failing the test's setup when it cannot be.
unique_fd open_file(const std::string& path, int flags, unsigned mode = 0644);
std::string read_file(const std::string& path);
// The first line of a file, or "" where it cannot be read.
std::string first_line_of(const char* path);
// The lines of a text, without their newlines.
std::vector<std::string> lines(std::string_view text);

// Where fixtures go: tmpfs, where it can be had. There they are written and
// read at memory speed, and leave no trace on a disk.
std::string fixture_base();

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

}  // namespace tcptable_test
