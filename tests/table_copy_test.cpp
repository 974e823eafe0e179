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
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness/process.hpp"
#include "harness/strace.hpp"

using namespace tcptable_test;

namespace {

// The boundaries the program has: the kernel's page, which its tables come
// in; the static room, which spares the common table any allocation; and
// the huge page, whole numbers of which make every larger room.
constexpr std::size_t kernel_page = 4096;
constexpr std::size_t static_room = std::size_t{256} * 1024;
constexpr std::size_t huge_page = std::size_t{2} << 20;
// The most that a reported size is trusted for, as a first room.
constexpr std::size_t most_trusted_size = std::size_t{1} << 30;
// What a test that holds gibibytes asks for beyond the program's copy of
// the content: for the rest of the program, for strace, and for the pipes.
constexpr std::size_t spare_memory = std::size_t{256} << 20;

// Bytes that differ from their neighbours, so that a lost, doubled or
// reordered stretch shows.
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

std::string every_byte_value() {
    std::string text;
    for (int round = 0; round < 3; ++round) {
        for (int b = 0; b < 256; ++b) {
            text.push_back(static_cast<char>(b));
        }
    }
    return text;
}

// The content itself, or as many patterned bytes, made as the case runs:
// every process the tests start is a fork of one that holds each case's
// parameters, and copies them as it forks.
struct content_case {
    const char* name;
    std::string text;
    std::size_t patterned_size = 0;

    std::string content() const {
        return patterned_size != 0 ? patterned(patterned_size) : text;
    }
};

void PrintTo(const content_case& c, std::ostream* os) {
    *os << c.name;
}

std::string case_name(const testing::TestParamInfo<content_case>& info) {
    return info.param.name;
}

class content : public testing::TestWithParam<content_case> {};

// Content too large to be held twice, made a block at a time, the same
// each time it is asked for: each block patterned, and beginning with its
// own index, so that a lost, doubled or reordered block shows. A test that
// feeds it to the program and checks what comes out holds a block of it at
// a time, never the whole.
class generated_content {
public:
    static constexpr std::size_t block = std::size_t{1} << 20;

    explicit generated_content(std::size_t size)
        : size_(size), base_(patterned(block)), current_(base_) {}

    std::size_t size() const { return size_; }
    // The block with `index`, cut short at the end.
    std::string_view block_at(std::size_t index) {
        if (index != index_) {
            current_ = base_;
            std::memcpy(current_.data(), &index, sizeof index);
            index_ = index;
        }
        return std::string_view(current_).substr(
            0, std::min(block, size_ - index * block));
    }

private:
    std::size_t size_;
    std::string base_;
    std::string current_;
    std::size_t index_ = SIZE_MAX;
};

// Opens a FIFO standing in for the table, for writing, once the running
// program `p` has opened it. Its failures are fatal to the caller, which
// asserts none came, so that the test ends at once, with the cause, and the
// program with it.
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

// Feeds the FIFO at `path` once `p` has opened it: a FIFO reports no size,
// so the program has only the content to go by.
void feed_fifo(const process& p, const std::string& path,
               const std::string& text) {
    unique_fd fd;
    ASSERT_NO_FATAL_FAILURE(open_fifo_for(p, path, fd));
    std::size_t done = 0;
    ASSERT_NO_FATAL_FAILURE(write_whole(fd, text, done));
}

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

// Reads `fd` to its end, comparing it with `content` and one newline, in
// stretches that lie within one block of the content, or past its end,
// where only the newline belongs.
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

// Runs the program on generated content fed through the FIFO at `fifo`,
// its output read through a pipe and checked as it comes: its exit, and
// that the output is the content whole and one newline.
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

TEST_P(content, is_copied_byte_for_byte_then_one_newline) {
    TCPTABLE_SKIP(unless_user_namespace());
    const std::string text = GetParam().content();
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
        ASSERT_NO_FATAL_FAILURE(feed_fifo(p, net.file("tcp"), text));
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
    // Either side of each boundary the program has. A regular file gets
    // room for its size and one byte more; a FIFO, which reports none,
    // grows its room once less than a page is left.
    const std::pair<const char*, std::size_t> sizes[] = {
        {"kernel_page_minus_1", kernel_page - 1},
        {"kernel_page", kernel_page},
        {"kernel_page_plus_1", kernel_page + 1},
        {"static_room_less_a_page", static_room - kernel_page},
        {"static_room_less_a_page_plus_1", static_room - kernel_page + 1},
        {"static_room_minus_1", static_room - 1},
        {"static_room", static_room},
        {"static_room_plus_1", static_room + 1},
        {"huge_page_less_a_page_plus_1", huge_page - kernel_page + 1},
        {"huge_page_minus_1", huge_page - 1},
        {"huge_page", huge_page},
        {"huge_page_plus_1", huge_page + 1},
        {"several_huge_pages", 3 * huge_page + 7},
    };
    for (auto [name, size] : sizes) {
        cases.push_back({name, {}, size});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(cases, content, testing::ValuesIn(content_cases()),
                         case_name);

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

// The program's query of the table's size made to answer that the table
// is a regular file of `size` bytes: what it writes is laid out for the
// call the program makes.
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

// A size that the file system reports, or that the program is made to see,
// which is not the size of what the file holds.
struct reported_size_case {
    const char* name;
    // A kernel file bound in as the table; when null, the table is
    // `content_size` patterned bytes.
    const char* kernel_file;
    std::size_t content_size;
    // What the program's query of the table's size is made to answer: an
    // error or a size; as it is when neither.
    std::string size_error{};
    std::uint64_t size_answer = 0;
    rlim_t address_space = RLIM_INFINITY;
    // Whether the first room must hold the whole content, with no growth.
    bool first_room_holds_it = false;
};

void PrintTo(const reported_size_case& c, std::ostream* os) {
    *os << c.name;
}

class reported_size : public testing::TestWithParam<reported_size_case> {};

// Whatever the size says, the whole content comes out; a size trusted as
// the first room is trusted only as far as room can be had for it, and
// then holds the content whole, with no growth.
TEST_P(reported_size, does_not_decide_what_is_read) {
    const reported_size_case& c = GetParam();
    TCPTABLE_SKIP(unless_user_namespace());
    const bool answered = !c.size_error.empty() || c.size_answer != 0;
    if (answered) {
        TCPTABLE_SKIP(if_emulated(
            "strace's injection counts the emulator's calls, and what it "
            "writes is the emulator's own struct stat"));
    }
    if (c.address_space != RLIM_INFINITY) {
        TCPTABLE_SKIP(unless_address_space_can_be_limited());
    }
    // A gibibyte is fed through a FIFO and checked as it comes out, so
    // that the program's copy is the only one.
    const bool large = c.content_size >= most_trusted_size;
    std::optional<one_at_a_time> alone;
    if (large) {
        alone.emplace();
        TCPTABLE_SKIP(
            unless_memory(c.content_size + spare_memory, c.address_space));
    }
    temporary_directory net;
    temporary_directory dir;
    options o;
    o.net_dir = net.path();
    std::string expected;
    std::optional<generated_content> generated;
    if (c.kernel_file != nullptr) {
        const bool readable = access(c.kernel_file, R_OK) == 0;
        TCPTABLE_SKIP(when(!readable, skip_cause::kernel_file,
                           std::string(c.kernel_file) +
                               " cannot be read here (" + std::strerror(errno) +
                               "): is /proc or /sys not mounted?"));
        net.write("tcp", "");
        o.tcp_source = c.kernel_file;
        expected = read_file(c.kernel_file);
    } else if (large) {
        generated.emplace(c.content_size);
        ASSERT_EQ(mkfifo(net.file("tcp").c_str(), 0644), 0)
            << std::strerror(errno);
    } else {
        expected = patterned(c.content_size);
        net.write("tcp", expected);
    }
    const std::string log = dir.file("calls");
    if (answered) {
        o.wrapper =
            strace({.log = log,
                    .traced = {call::size, call::map, call::remap, call::close},
                    .faults = {c.size_error.empty()
                                   ? table_size_reported_as(c.size_answer)
                                   : fault{call::size, "error=" + c.size_error,
                                           table_use(call::size)}}});
    }
    o.address_space = c.address_space;
    if (generated) {
        ASSERT_NO_FATAL_FAILURE(
            expect_generated_copied(o, net.file("tcp"), *generated));
    } else {
        result r = run_writing_to(o, dir.file("out"));
        expect_copied(r, r.out, expected);
    }
    if (c.first_room_holds_it) {
        // Between the table's size, whose answer strace marks, and its
        // close, one room is mapped for it and never grown or mapped anew.
        // A log without that room shows nothing either way.
        const trace t(log);
        std::vector<traced_call> rooms;
        bool open = false;
        for (const traced_call& made : t.calls()) {
            if (made.does(call::size) && made.injected) {
                open = true;
            } else if (made.does(call::close)) {
                open = false;
            } else if (open &&
                       (made.does(call::map) || made.does(call::remap))) {
                rooms.push_back(made);
            }
        }
        ASSERT_EQ(rooms.size(), 1U) << "the rooms made for the table in:\n"
                                    << t.text();
        static const std::regex room(R"(^NULL, ([0-9]+), )");
        std::smatch m;
        ASSERT_TRUE(rooms[0].does(call::map) &&
                    std::regex_search(rooms[0].arguments, m, room))
            << rooms[0];
        EXPECT_GT(std::stoull(m[1].str()), most_trusted_size) << rooms[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, reported_size,
    testing::Values(
        reported_size_case{"sysfs_reports_4096",
                           "/sys/devices/system/cpu/online", 0},
        reported_size_case{"proc_reports_0", "/proc/version", 0},
        reported_size_case{"proc_reports_0_for_megabytes", "/proc/kallsyms", 0},
        reported_size_case{"no_size_can_be_had", nullptr, 1024 * 1024 + 3,
                           "EIO"},
        reported_size_case{"far_too_small", nullptr, 1024 * 1024 + 3, "", 10},
        reported_size_case{"implausibly_large", nullptr, 1024 * 1024 + 3, "",
                           1ULL << 62},
        // No room can be had for what is reported, so the content decides.
        reported_size_case{"past_the_address_space_limit", nullptr,
                           1024 * 1024 + 3, "", 1ULL << 34, 256U << 20},
        // Trusted that far, the room made for the size holds all of a
        // file a little larger than that: no growth, and no more than
        // the address space allows here; trusted less, the room grows.
        reported_size_case{"trusted_up_to_a_gibibyte", nullptr,
                           most_trusted_size + 12345, "", 1ULL << 34,
                           std::size_t{3} << 29, true}),
    [](const testing::TestParamInfo<reported_size_case>& info) {
        return std::string(info.param.name);
    });

// A network namespace of its own in which a socket listens on each of
// `ports`, on every address, until the end of the test.
network_namespace listening_on(const std::vector<std::uint16_t>& ports) {
    return network_namespace([&ports] {
        for (std::uint16_t port : ports) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            if (s < 0 ||
                bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                listen(s, 16) != 0) {
                child_failed("listen");
            }
        }
        return std::vector<int>();
    });
}

TEST(real_table, matches_the_kernel_byte_for_byte) {
    TCPTABLE_SKIP(unless_user_namespace());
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
        network_namespace ns = listening_on(c.ports);
        options o;
        o.network_of = ns.holder();
        result r = run(o);
        expect_copied(r, r.out, table_in(ns));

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

// The common table, up to what fits the static room with the page a read
// needs to spare, is read and written with no allocation: nothing is
// mapped, moved or unmapped once the table is open.
TEST(real_table, that_fits_the_static_room_needs_no_allocation) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(if_emulated("strace sees the emulator's system calls"));
    // The kernel writes every IPv4 TCP socket's record, and the header, in
    // 150 bytes.
    constexpr std::size_t record = 150;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; (i + 2) * record <= static_room - kernel_page;
         ++i) {
        ports.push_back(static_cast<std::uint16_t>(20000 + i));
    }
    network_namespace ns = listening_on(ports);
    temporary_directory dir;
    const std::string log = dir.file("calls");
    options o;
    o.network_of = ns.holder();
    o.wrapper = strace({.log = log});
    result r = run(o);
    ASSERT_EQ(table_in(ns).size(), (ports.size() + 1) * record);
    expect_copied(r, r.out, table_in(ns));
    const trace t(log);
    const std::size_t opened = t.table_open();
    for (std::size_t i = opened; i < t.calls().size(); ++i) {
        const traced_call& made = t.calls()[i];
        EXPECT_FALSE(made.does(call::map) || made.does(call::remap) ||
                     made.does(call::unmap) || made.does(call::heap))
            << "allocated for " << table_in(ns).size() << " bytes: " << made;
    }
    const bool open = opened < t.calls().size();
    EXPECT_TRUE(open) << "the table was never opened";
}

// Listeners enough for a table of `pages` of the kernel's pages, each of
// which a read of it returns on its own.
std::vector<std::uint16_t> ports_for_pages(std::size_t pages) {
    // The kernel writes every IPv4 TCP socket's record in 150 bytes.
    std::vector<std::uint16_t> ports(pages * kernel_page / 150);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ports[i] = static_cast<std::uint16_t>(20000 + i);
    }
    return ports;
}

// A read that fails once part of the table has come is a failure like the
// first read's, not the end of the table; one that is interrupted there
// goes on where it was.
TEST(real_table, a_read_that_fails_partway_is_reported_not_taken_for_the_end) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(
        if_emulated("strace's injection counts the emulator's calls"));
    network_namespace ns = listening_on(ports_for_pages(8));
    const struct {
        const char* what;
        int later;  // reads of the table before the one that fails
        const char* error;
        const char* first_line;  // of the report; null for a whole copy
    } cases[] = {
        {"the second read fails", 1, "EIO",
         "read /proc/net/tcp: input/output error"},
        {"a read in the middle fails", 5, "EIO",
         "read /proc/net/tcp: input/output error"},
        {"the second read is interrupted", 1, "EINTR", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        options o;
        o.network_of = ns.holder();
        o.wrapper =
            strace({.faults = {{call::read, std::string("error=") + c.error,
                                table_use(call::read, c.later)}}});
        result r = run(o);
        if (c.first_line == nullptr) {
            expect_copied(r, r.out, table_in(ns));
        } else {
            expect_failure_report(r, c.first_line);
        }
    }
}

// A table that outgrows the static room, where no room past it can be had:
// the first mapping fails, and that is reported, not a crash.
TEST(real_table, no_room_past_the_static_one_is_reported) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(
        if_emulated("strace's injection counts the emulator's calls"));
    network_namespace ns =
        listening_on(ports_for_pages(static_room / kernel_page + 8));
    ASSERT_GT(table_in(ns).size(), static_room);
    options o;
    o.network_of = ns.holder();
    o.wrapper =
        strace({.faults = {{call::map, "error=ENOMEM", table_use(call::map)}}});
    expect_failure_report(run(o), "read /proc/net/tcp: cannot allocate memory");
}

// Whether the program is built for a 32-bit target.
bool program_is_32_bit() {
    // The ELF identification's class: 1 for 32-bit objects.
    return read_file(binary).at(4) == 1;
}

// Content past every 32-bit boundary, and past the 2,147,479,552 bytes one
// write call can move, so that the output goes out in several writes. It
// is fed through a FIFO and checked as it comes out, so that the program's
// copy is the only one in memory: nothing of it is left behind, however the
// run ends.
TEST(large_content, several_gibibytes_are_read_and_written_whole) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(when(program_is_32_bit(), skip_cause::address_32_bit,
                       "a 32-bit address space cannot hold 4.25 GiB"));
    constexpr std::size_t size = (std::size_t{17} << 28) + 3;  // 4.25 GiB + 3
    one_at_a_time alone;
    // The program's copy, and its room, which doubles as it grows.
    TCPTABLE_SKIP(unless_memory(size + spare_memory, 2 * size + spare_memory));
    generated_content content(size);

    temporary_directory net;
    const std::string fifo = net.file("tcp");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    options o;
    o.net_dir = net.path();
    std::string calls = net.file("calls");
    o.wrapper = strace({.log = calls, .traced = {call::write}});
    ASSERT_NO_FATAL_FAILURE(expect_generated_copied(o, fifo, content));

    // The kernel took the output in parts; together they are all of it.
    const trace t(calls);
    std::size_t writes = 0;
    std::size_t written = 0;
    for (const traced_call& made : t.calls()) {
        if (made.does(call::write, "1, ")) {
            ++writes;
            written += std::stoull(made.result);
        }
    }
    EXPECT_GE(writes, 3U) << t.text();
    EXPECT_EQ(written, size + 1) << t.text();
}

TEST(large_content, memory_that_runs_out_is_reported_not_a_crash) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(unless_address_space_can_be_limited());
    temporary_directory net;
    net.write("tcp", patterned(96 << 20));
    options o;
    o.net_dir = net.path();
    o.address_space = 64 << 20;
    expect_failure_report(run(o), "read /proc/net/tcp: cannot allocate memory");
}

// Nothing the caller hands over but the table itself changes the output.
TEST(invariance, arguments_environment_and_input_change_nothing) {
    TCPTABLE_SKIP(unless_user_namespace());
    temporary_directory net;
    net.write("tcp", "  sl  local_address\n   0: 0100007F:0277\n");
    temporary_directory missing;  // no table in it
    const std::string table = read_file(net.file("tcp"));

    channel never_closes = make_pipe();
    channel typed = make_pipe();
    ASSERT_EQ(write(typed.write.get(), "--help\n", 7), 7);
    typed.write.reset();

    const struct {
        const char* what;
        void (*apply)(options& o, int never_closes, int typed);
    } cases[] = {
        {"nothing", [](options&, int, int) {}},
        {"arguments",
         [](options& o, int, int) {
             o.args = {"--help", "-h", "-v", "/etc/passwd", "", "-"};
         }},
        {"locale and other settings",
         [](options& o, int, int) {
             o.env = {"LC_ALL=de_DE.UTF-8", "LANG=fr_FR.UTF-8",
                      "POSIXLY_CORRECT=1", "TZ=Asia/Tokyo", "COLUMNS=20"};
         }},
        {"an empty environment",
         [](options& o, int, int) { o.clear_environment = true; }},
        {"input that never ends",
         [](options& o, int never, int) { o.in = given(never); }},
        {"input with text in it",
         [](options& o, int, int t) { o.in = given(t); }},
        // The table's descriptor is then 0, the lowest free one.
        {"no standard input at all",
         [](options& o, int, int) { o.in = {stream::closed}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        options o;
        o.net_dir = net.path();
        c.apply(o, never_closes.read.get(), typed.read.get());
        result r = run(o);
        expect_copied(r, r.out, table);

        o.net_dir = missing.path();
        r = run(o);
        EXPECT_TRUE(r.exited_with(2)) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines(r.err).at(0), std::string("panic: ") + missing_table);
    }
}

}  // namespace
