// SPDX-License-Identifier: MIT
// What is read: any content, whatever size the file reports, whole.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "run.hpp"

using namespace tcptable_test;

namespace {

// Bytes that differ from their neighbours, so that a lost, doubled or
// reordered stretch shows.
std::string patterned(std::size_t size) {
    std::string text(size, '\0');
    std::uint32_t x = 2463534242U;
    for (auto& c : text) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return text;
}

std::string every_byte_value() {
    std::string text;
    for (int round = 0; round < 3; ++round) {
        for (int b = 0; b < 256; ++b) {
            text.push_back(static_cast<char>(b));
        }
    }
    return text;
}

struct content_case {
    const char* name;
    // cppcheck-suppress unusedStructMember ; read through GetParam()
    std::string content;
};

void PrintTo(const content_case& c, std::ostream* os) {
    *os << c.name;
}

std::string case_name(const testing::TestParamInfo<content_case>& info) {
    return info.param.name;
}

class content : public testing::TestWithParam<content_case> {};

// Feeds a FIFO standing in for the table once the program has opened it.
// A FIFO reports no size, so the program has only the content to go by.
void feed_fifo(const std::string& path, const std::string& text) {
    int fd = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        ASSERT_EQ(errno, ENXIO) << std::strerror(errno);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the program never opened the table";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fcntl(fd, F_SETFL, 0);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

TEST_P(content, is_copied_byte_for_byte_then_one_newline) {
    SKIP_UNLESS_ROOT();
    const std::string& text = GetParam().content;
    temporary_directory net;
    options o;
    o.net_dir = net.path();

    {
        SCOPED_TRACE("a regular file, which reports its exact size");
        net.write("tcp", text);
        result r = run(o);
        expect_copied(r, r.out, text);
    }
    {
        SCOPED_TRACE("a FIFO, which reports no size");
        unlink(net.file("tcp").c_str());
        ASSERT_EQ(mkfifo(net.file("tcp").c_str(), 0644), 0);
        process p = spawn(o);
        feed_fifo(net.file("tcp"), text);
        result r = p.finish();
        expect_copied(r, r.out, text);
    }
}

std::vector<content_case> content_cases() {
    std::vector<content_case> cases = {
        {"empty", ""},
        {"one_byte", "x"},
        {"no_final_newline", "  sl  local_address\n   0: 0100007F:0035"},
        {"final_newline_gives_an_empty_last_line", "header\nrow 0\nrow 1\n"},
        {"crlf_line_ends", "header\r\nrow\r\n"},
        {"nul_and_high_bytes", every_byte_value()},
    };
    // Either side of the page a read fills, the room the program starts
    // with, and the first few times that room doubles.
    const std::pair<const char*, std::size_t> sizes[] = {
        {"page_minus_1", 4095},
        {"page", 4096},
        {"page_plus_1", 4097},
        {"first_room_minus_1", 256 * 1024 - 1},
        {"first_room", 256 * 1024},
        {"first_room_plus_1", 256 * 1024 + 1},
        {"doubled_room_minus_1", 512 * 1024 - 1},
        {"doubled_room", 512 * 1024},
        {"doubled_room_plus_1", 512 * 1024 + 1},
        {"several_doublings", 3 * 1024 * 1024 + 7},
    };
    for (auto [name, size] : sizes) {
        cases.push_back({name, patterned(size)});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(cases, content, testing::ValuesIn(content_cases()),
                         case_name);

// Files of the kernel's own that report a size unrelated to what they hold.
TEST(reported_size, is_only_a_first_capacity_for_kernel_files) {
    SKIP_UNLESS_ROOT();
    const struct {
        const char* path;
        const char* what;
    } sources[] = {
        {"/sys/devices/system/cpu/online", "sysfs reports 4096"},
        {"/proc/version", "proc reports 0"},
        {"/proc/kallsyms", "proc reports 0 for megabytes"},
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(std::string(source.path) + ": " + source.what);
        temporary_directory net;
        net.write("tcp", "");
        options o;
        o.net_dir = net.path();
        o.tcp_source = source.path;
        std::string expected = read_file(source.path);
        result r = run(o);
        expect_copied(r, r.out, expected);
    }
}

// The start of a struct stat up to and including st_size, as strace pokes
// it: a regular file of the given size.
std::string stat_reporting(std::uint64_t size) {
    std::array<unsigned char, 56> raw{};
    const std::uint32_t mode = S_IFREG | 0444;
    std::memcpy(raw.data() + 24, &mode, sizeof mode);
    std::memcpy(raw.data() + 48, &size, sizeof size);
    std::string hex;
    for (unsigned char b : raw) {
        char two[3];
        (void)std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// Runs the program with its stat of the table made to fail or to report
// something else, and checks that the whole content still comes out.
void expect_read_whole_despite(const std::string& stat_injection,
                               rlim_t address_space = RLIM_INFINITY) {
    const std::string text = patterned(1024 * 1024 + 3);
    temporary_directory net;
    net.write("tcp", text);
    options o;
    o.net_dir = net.path();
    o.wrapper = {"strace", "-o", "/dev/null", "-e",
                 inject_into_table_call("newfstatat", stat_injection)};
    o.address_space = address_space;
    result r = run(o);
    expect_copied(r, r.out, text);
}

TEST(reported_size, wrong_or_missing_sizes_still_read_the_whole_file) {
    SKIP_UNLESS_ROOT();
    SKIP_IF_EMULATED(
        "strace's injection counts the emulator's calls, and "
        "what it writes is the emulator's own struct stat");
    const struct {
        const char* what;
        std::string inject;
    } cases[] = {
        {"no size can be had", "error=EIO"},
        {"far too small", "poke_exit=@arg3=" + stat_reporting(10)},
        {"implausibly large", "poke_exit=@arg3=" + stat_reporting(1ULL << 62)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_read_whole_despite(c.inject);
    }
}

TEST(reported_size, a_size_past_the_address_space_limit_is_not_trusted) {
    SKIP_UNLESS_ROOT();
    SKIP_UNLESS_ADDRESS_SPACE_CAN_BE_LIMITED();
    expect_read_whole_despite("poke_exit=@arg3=" + stat_reporting(1ULL << 34),
                              256U << 20);
}

// A file a little over the most that a reported size is trusted for, which
// reports far more: trusted only that far, the room made for it holds it
// all; trusted none at all, the room doubles from the small start past
// twice the file, and that is more than the address space allows here.
TEST(reported_size, is_trusted_up_to_a_gibibyte) {
    SKIP_UNLESS_ROOT();
    SKIP_UNLESS_ADDRESS_SPACE_CAN_BE_LIMITED();
    const std::string text = patterned((std::size_t{1} << 30) + 12345);
    temporary_directory net;
    net.write("tcp", text);
    options o;
    o.net_dir = net.path();
    o.wrapper = {
        "strace", "-o", "/dev/null", "-e",
        inject_into_table_call(
            "newfstatat", "poke_exit=@arg3=" + stat_reporting(1ULL << 34))};
    o.address_space = std::size_t{3} << 29;  // 1.5 GiB
    temporary_directory out_dir;
    result r = run_writing_to(o, out_dir.file("out"));
    expect_copied(r, r.out, text);
}

// A network namespace of its own, with a known set of listening sockets,
// held open until the end of the test.
class listening_namespace {
public:
    explicit listening_namespace(const std::vector<std::uint16_t>& ports) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        holder_ = fork();
        if (holder_ == 0) {
            close(ready[0]);
            // A descriptor for each socket.
            rlimit files{};
            getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = files.rlim_max;
            if (unshare(CLONE_NEWNET) != 0 ||
                setrlimit(RLIMIT_NOFILE, &files) != 0) {
                _exit(1);
            }
            for (std::uint16_t port : ports) {
                int s = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_ANY);
                if (s < 0 ||
                    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                    listen(s, 16) != 0) {
                    _exit(1);
                }
            }
            if (write(ready[1], "y", 1) != 1) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char c;
        ok_ = holder_ > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        std::string ns = "/proc/" + std::to_string(holder_) + "/ns/net";
        fd_ = ok_ ? open(ns.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        ok_ = fd_ >= 0;
    }
    ~listening_namespace() {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    // The table as the kernel gives it to anyone in the namespace.
    std::string table() const {
        return read_file("/proc/" + std::to_string(holder_) + "/net/tcp");
    }

private:
    pid_t holder_ = -1;
    int fd_ = -1;
    bool ok_ = false;
};

TEST(real_table, matches_the_kernel_byte_for_byte) {
    if (!is_root()) {
        GTEST_SKIP() << "needs root: a fresh network namespace holds the "
                        "known listening sockets";
    }
    std::vector<std::uint16_t> thousands;
    for (std::uint16_t port = 20000; port < 24000; ++port) {
        thousands.push_back(port);
    }
    const struct {
        const char* what;
        std::vector<std::uint16_t> ports;
    } cases[] = {
        {"a few listeners, at the ends of the port range",
         {7, 80, 443, 8080, 65535}},
        // Many pages of table, each read from the kernel on its own.
        {"4,000 listeners", thousands},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        listening_namespace ns(c.ports);
        ASSERT_TRUE(ns.ok()) << "could not set up the network namespace";
        options o;
        o.netns = ns.fd();
        result r = run(o);
        expect_copied(r, r.out, ns.table());

        // The header, one listener (state 0A) on 0.0.0.0 for each port, and
        // the empty line that the added newline makes after the table's own.
        std::vector<std::string> rows = lines(r.out);
        ASSERT_EQ(rows.size(), c.ports.size() + 2) << r.out.substr(0, 1000);
        EXPECT_EQ(rows.back(), "");
        EXPECT_TRUE(rows[0].find("local_address rem_address   st") !=
                    std::string::npos);
        std::vector<std::string> listeners;
        for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
            listeners.push_back(rows[i].substr(rows[i].find(':') + 2, 30));
        }
        std::sort(listeners.begin(), listeners.end());
        for (std::uint16_t port : c.ports) {
            char local[32];
            (void)std::snprintf(local, sizeof local,
                                "00000000:%04X 00000000:0000 0A", port);
            EXPECT_TRUE(std::binary_search(listeners.begin(), listeners.end(),
                                           std::string(local)))
                << local;
        }
    }
}

// Content past every 32-bit boundary, and past the 2,147,479,552 bytes one
// write call can move, so that the output goes out in several writes.
TEST(large_content, several_gibibytes_are_read_and_written_whole) {
    SKIP_UNLESS_ROOT();
    if (program_is_32_bit()) {
        GTEST_SKIP() << "a 32-bit address space cannot hold 4.25 GiB";
    }
    constexpr std::size_t block = 1 << 20;
    constexpr std::size_t size = (std::size_t{17} << 28) + 3;  // 4.25 GiB + 3
    const std::string base = patterned(block);
    auto block_at = [&](std::size_t index) {
        std::string b = base;
        std::memcpy(b.data(), &index, sizeof index);
        return b;
    };

    temporary_directory net;
    {
        std::string path = net.file("tcp");
        FILE* f = std::fopen(path.c_str(), "we");
        ASSERT_NE(f, nullptr);
        for (std::size_t at = 0; at < size; at += block) {
            std::string b = block_at(at / block);
            std::size_t n = std::min(block, size - at);
            ASSERT_EQ(std::fwrite(b.data(), 1, n, f), n);
        }
        ASSERT_EQ(std::fclose(f), 0);
        chmod(path.c_str(), 0444);
    }

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    fcntl(out[0], F_SETPIPE_SZ, static_cast<int>(block));
    options o;
    o.net_dir = net.path();
    std::string calls = net.file("calls");
    o.wrapper = {"strace",      "-o", calls,        "-e",
                 "trace=write", "-e", "signal=none"};
    o.out = out[1];
    process p = spawn(o);
    close(out[1]);

    std::string chunk(block, '\0');
    std::string expected;
    std::size_t expected_index = SIZE_MAX;
    std::size_t received = 0;
    std::size_t mismatched_stretches = 0;
    for (;;) {
        ssize_t n = read(out[0], chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ASSERT_GE(n, 0) << std::strerror(errno);
        if (n == 0) {
            break;
        }
        // Compare in stretches that lie within one block of the content, or
        // past its end, where only the newline belongs.
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            std::size_t left = static_cast<std::size_t>(n) - at;
            if (received >= size) {
                if (received > size || chunk[at] != '\n') {
                    ++mismatched_stretches;
                }
                received += left;
                break;
            }
            std::size_t index = received / block;
            std::size_t offset = received % block;
            if (index != expected_index) {
                expected = block_at(index);
                expected_index = index;
            }
            std::size_t m = std::min({left, block - offset, size - received});
            if (std::memcmp(chunk.data() + at, expected.data() + offset, m) !=
                0) {
                ++mismatched_stretches;
            }
            at += m;
            received += m;
        }
    }
    close(out[0]);
    result r = p.finish();
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(received, size + 1);
    EXPECT_EQ(mismatched_stretches, 0U);

    // The kernel took the output in parts; together they are all of it.
    std::string trace = read_file(calls);
    static const std::regex write_call(R"(write\(1, .*\) = ([0-9]+))");
    std::size_t writes = 0;
    std::size_t written = 0;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), write_call);
         it != std::sregex_iterator(); ++it) {
        ++writes;
        written += std::stoull((*it)[1].str());
    }
    EXPECT_GE(writes, 3U) << trace;
    EXPECT_EQ(written, size + 1) << trace;
}

TEST(large_content, memory_that_runs_out_is_reported_not_a_crash) {
    SKIP_UNLESS_ROOT();
    SKIP_UNLESS_ADDRESS_SPACE_CAN_BE_LIMITED();
    temporary_directory net;
    net.write("tcp", patterned(96 << 20));
    options o;
    o.net_dir = net.path();
    o.address_space = 64 << 20;
    expect_failure_report(run(o), "read /proc/net/tcp: cannot allocate memory");
}

}  // namespace
