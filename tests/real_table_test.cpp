// SPDX-License-Identifier: MIT
// The kernel's own table, made in a network namespace of the test's, is
// copied as the kernel gives it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "harness/strace.hpp"
#include "harness/tables.hpp"

using namespace tcptable_test;

namespace {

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

// The common table, up to what fits the static room with the page a read needs
// to spare, is read and written with no allocation. Nothing is mapped, moved or
// unmapped once the table is open.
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

// A read that fails once part of the table has come is a failure like the first
// read's, not the end of the table. One that is interrupted there goes on where
// it was.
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

// A table that outgrows the static room, where no room past it can be had. The
// first mapping fails, and that is reported, not a crash.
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

}  // namespace
