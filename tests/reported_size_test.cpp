// SPDX-License-Identifier: MIT
// Whatever size the file reports, or the program is made to see, the
// content decides what is read.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "harness/strace.hpp"
#include "harness/tables.hpp"

using namespace tcptable_test;

namespace {

// The most that a reported size is trusted for, as a first room.
constexpr std::size_t most_trusted_size = std::size_t{1} << 30;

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

// The program's query of the table's size, made to answer that the table is a
// regular file of `size` bytes. What it writes is laid out for the call the
// program makes.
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

// Whatever the size says, the whole content comes out. A size trusted as the
// first room is trusted only as far as room can be had for it. Then that room
// holds the content whole, with no growth.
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
        // Trusted that far, the room made for the size holds all of a file a
        // little larger than that. There is no growth, and no more than the
        // address space allows here. Trusted less, the room grows.
        reported_size_case{"trusted_up_to_a_gibibyte", nullptr,
                           most_trusted_size + 12345, "", 1ULL << 34,
                           std::size_t{3} << 29, true}),
    [](const testing::TestParamInfo<reported_size_case>& info) {
        return std::string(info.param.name);
    });

}  // namespace
