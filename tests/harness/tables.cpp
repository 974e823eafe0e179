// SPDX-License-Identifier: MIT
#include "tables.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace tcptable_test {

std::string patterned(std::size_t size) {
    std::string text(size, '\0');
    // Eight bytes a step: the largest fixtures are gibibytes.
    std::uint64_t x = 88172645463325252U;
    for (std::size_t at = 0; at < size; at += sizeof x) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(text.data() + at, &x, std::min(sizeof x, size - at));
    }
    return text;
}

namespace {

// Opens a FIFO standing in for the table, for writing, once the running program
// `p` has opened it. Its failures are fatal to the caller, which asserts none
// came. So the test ends at once, with the cause, and the program with it.
void open_fifo_for(const process& p, const std::string& path, unique_fd& fd) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        fd.reset(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() >= 0) {
            break;
        }
        ASSERT_EQ(errno, ENXIO) << std::strerror(errno);
        ASSERT_FALSE(p.ended()) << "the program ended without opening the "
                                   "table";
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the program never opened the table";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fcntl(fd.get(), F_SETFL, 0);
    // A program that stops reading early then fails the test by the
    // write's EPIPE instead of ending the tests' own process. Every program
    // the tests run is given its own SIGPIPE state.
    (void)signal(SIGPIPE, SIG_IGN);
}

void write_whole(const unique_fd& fd, std::string_view text,
                 std::size_t& done) {
    while (!text.empty()) {
        ssize_t n = write(fd.get(), text.data(), text.size());
        ASSERT_GT(n, 0) << "write to the table after " << done
                        << " bytes: " << std::strerror(errno);
        text.remove_prefix(static_cast<std::size_t>(n));
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void feed_fifo(const process& p, const std::string& path,
               const std::string& text) {
    unique_fd fd;
    ASSERT_NO_FATAL_FAILURE(open_fifo_for(p, path, fd));
    std::size_t done = 0;
    ASSERT_NO_FATAL_FAILURE(write_whole(fd, text, done));
}

namespace {

void feed_fifo(const process& p, const std::string& path,
               generated_content& content) {
    unique_fd fd;
    ASSERT_NO_FATAL_FAILURE(open_fifo_for(p, path, fd));
    // Larger writes, and fewer reads of the program's.
    fcntl(fd.get(), F_SETPIPE_SZ, static_cast<int>(generated_content::block));
    std::size_t done = 0;
    for (std::size_t index = 0; done < content.size(); ++index) {
        ASSERT_NO_FATAL_FAILURE(write_whole(fd, content.block_at(index), done));
    }
}

// What came out of a stream of generated content and one newline.
struct compared {
    std::size_t received = 0;
    std::size_t mismatched_stretches = 0;
};

// Reads `fd` to its end, comparing it with `content` and one newline. It
// compares in stretches that lie within one block of the content, or past its
// end, where only the newline belongs.
compared compare_stream(int fd, generated_content& content) {
    compared c;
    std::string chunk(generated_content::block, '\0');
    const std::size_t size = content.size();
    for (;;) {
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error(std::string("read the output: ") +
                                     std::strerror(errno));
        }
        if (n == 0) {
            return c;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            std::size_t left = static_cast<std::size_t>(n) - at;
            if (c.received >= size) {
                if (c.received > size || chunk[at] != '\n') {
                    ++c.mismatched_stretches;
                }
                c.received += left;
                break;
            }
            const std::size_t offset = c.received % generated_content::block;
            const std::string_view expected =
                content.block_at(c.received / generated_content::block)
                    .substr(offset);
            std::size_t m = std::min(left, expected.size());
            if (std::memcmp(chunk.data() + at, expected.data(), m) != 0) {
                ++c.mismatched_stretches;
            }
            at += m;
            c.received += m;
        }
    }
}

}  // namespace

void expect_generated_copied(options o, const std::string& fifo,
                             generated_content& content) {
    channel out = make_pipe();
    fcntl(out.read.get(), F_SETPIPE_SZ,
          static_cast<int>(generated_content::block));
    o.out = given(out.write);
    process p = spawn(o);
    out.write.reset();
    ASSERT_NO_FATAL_FAILURE(feed_fifo(p, fifo, content));
    compared c = compare_stream(out.read.get(), content);
    result r = p.finish();
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(c.received, content.size() + 1);
    EXPECT_EQ(c.mismatched_stretches, 0U);
}

}  // namespace tcptable_test
