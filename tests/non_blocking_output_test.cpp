// SPDX-License-Identifier: MIT
// Standard output, or the report's standard error, handed over in non-blocking
// mode. The program waits for room as a blocking write would, asleep, and every
// byte arrives (tcptable(1)).

#include <fcntl.h>
#include <linux/net_tstamp.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/outputs.hpp"
#include "harness/process.hpp"
#include "harness/strace.hpp"

using namespace tcptable_test;

namespace {

std::string megabyte_table() {
    return table_of(std::size_t{1} << 20);
}

// The kinds of output that say "later" and mean it, each made anew.
const struct {
    const char* what;
    channel (*make)();
} waitable_outputs[] = {
    {"a pipe", make_pipe},
    {"a socket", make_socket_pair},
    {"a terminal", make_terminal_channel},
};

// What a reader of an output filled with `filled` '#'s before the run got:
// those, and then the copy of `text`.
void expect_filler_then_copied(const result& r, const std::string& got,
                               std::size_t filled, const std::string& text) {
    ASSERT_GE(got.size(), filled);
    EXPECT_EQ(got.substr(0, filled), std::string(filled, '#'));
    expect_copied(r, got.substr(filled), text);
}

// Starts the program on the table in `net` under strace, as `how` says,
// writing to the write end of `ends`, made non-blocking. Only the read end
// stays with the test, so that the program's end is the only writer.
process spawn_non_blocking(const temporary_directory& net, channel& ends,
                           const tracing& how,
                           int time_limit_ms = options{}.time_limit_ms) {
    make_non_blocking(ends.write);
    options o;
    o.net_dir = net.path();
    o.out = given(ends.write);
    o.wrapper = strace(how);
    o.time_limit_ms = time_limit_ms;
    process p = spawn(o);
    ends.write.reset();
    return p;
}

// Standard output handed over in non-blocking mode, read by a reader that takes
// its time. The program waits for room rather than failing, and waits asleep.
// There is a write and a wait for each time the reader makes room, not a spin.
TEST(non_blocking_output, a_slow_reader_gets_every_byte) {
    TCPTABLE_SKIP(unless_user_namespace());
    const std::string text = megabyte_table();
    temporary_directory net;
    net.write("tcp", text);

    for (const auto& output : waitable_outputs) {
        SCOPED_TRACE(output.what);
        channel ends = output.make();
        temporary_directory dir;
        const std::string log = dir.file("calls");
        process p = spawn_non_blocking(
            net, ends, {.log = log, .traced = {call::write, call::wait}});
        // A terminal says nothing of an end; the expected length is known.
        std::size_t reads = 0;
        std::string got =
            read_slowly(ends.read.get(), {.chunk = 65536,
                                          .pause_us = 2000,
                                          .until = text.size() + 1,
                                          .reads = &reads});
        result r = p.finish();
        expect_copied(r, got, text);

        // Each read makes room once: for a write that takes it, one that finds
        // no more, and a wait. A wait that does not sleep is asked again and
        // again while the reader pauses.
        std::size_t calls = trace(log).calls().size();
        EXPECT_LT(calls, 6 * reads + 16)
            << "writes and waits while the reader read " << reads << " times";
    }
}

// Where standard output is a pipe shared with another writer, a wait that found
// room may still meet EAGAIN. The other writer took the room first, and the
// program waits again.
TEST(non_blocking_output, would_block_after_a_wait_is_waited_on_again) {
    TCPTABLE_SKIP(
        if_emulated("strace's injection counts the emulator's calls"));
    channel p = make_pipe();
    make_non_blocking(p.write);
    temporary_directory dir;
    const std::string log = dir.file("calls");
    options o;
    o.out = given(p.write);
    o.wrapper = strace({.log = log,
                        .traced = {call::write, call::wait},
                        .faults = {{call::write, "error=EAGAIN", {1, 3}}}});
    o.time_limit_ms = 60'000;
    process running = spawn(o);
    p.write.reset();
    std::string got = read_slowly(p.read.get());
    result r = running.finish();
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(got.starts_with("  sl  local_address")) << got.substr(0, 80);
    EXPECT_TRUE(got.ends_with("\n\n"));

    // Every write that would block is followed by a wait before the next
    // write: none is asked again at once.
    const trace t(log);
    std::size_t refused = 0;
    bool owes_a_wait = false;
    for (const traced_call& made : t.calls()) {
        if (made.does(call::write, "1, ")) {
            EXPECT_FALSE(owes_a_wait) << "written again with no wait: " << made;
            owes_a_wait = made.error == "EAGAIN";
            refused += owes_a_wait ? 1 : 0;
        } else if (made.does(call::wait)) {
            owes_a_wait = false;
        }
    }
    EXPECT_EQ(refused, 3U) << t.text();
    EXPECT_FALSE(owes_a_wait) << t.text();
}

// The arguments of a call as strace writes them, split where a comma
// stands outside brackets and braces.
std::vector<std::string> arguments_of(const traced_call& made) {
    std::vector<std::string> parts(1);
    int depth = 0;
    for (std::size_t i = 0; i < made.arguments.size(); ++i) {
        char ch = made.arguments[i];
        depth += (ch == '[' || ch == '{') - (ch == ']' || ch == '}');
        if (ch == ',' && depth == 0) {
            parts.emplace_back();
            ++i;  // the space after it
            continue;
        }
        parts.back() += ch;
    }
    return parts;
}

// The longest that `made`, a wait or a pause, was asked to last, in
// milliseconds, whichever call made it; -1 for no limit.
long wait_limit_ms(const traced_call& made) {
    static const std::regex time(
        R"(^\{tv_sec=([0-9]+), tv_(n|u)sec=([0-9]+)\})");
    auto as_ms = [&](const std::string& span) {
        std::smatch m;
        if (!std::regex_search(span, m, time)) {
            throw std::invalid_argument("a wait's limit unread: " +
                                        made.arguments);
        }
        const long fraction = std::stol(m[3].str());
        return std::stol(m[1].str()) * 1000 +
               (m[2].str() == "n" ? fraction / 1'000'000 : fraction / 1000);
    };
    const std::vector<std::string> args = arguments_of(made);
    if (made.does(call::pause)) {
        // The length is the first time among the arguments.
        const auto length = std::find_if(
            args.begin(), args.end(),
            [](const std::string& a) { return a.starts_with("{tv_sec="); });
        if (length == args.end()) {
            throw std::invalid_argument("a pause with no length: " +
                                        made.arguments);
        }
        return as_ms(*length);
    }
    if (!made.does(call::wait)) {
        throw std::invalid_argument("not a wait: " + made.name);
    }
    // poll and ppoll take the limit third, the epoll calls fourth; in
    // milliseconds, or as a time.
    const std::size_t at = made.name.starts_with("epoll") ? 3 : 2;
    if (args.size() <= at) {
        throw std::invalid_argument("a wait with no limit: " + made.arguments);
    }
    if (args[at] == "NULL") {
        return -1;
    }
    if (!args[at].starts_with("{")) {
        return std::stol(args[at]);
    }
    return as_ms(args[at]);
}

// Whether `wait`, one of `t`'s calls, watches descriptor `fd` for room:
// poll names it, and an epoll set is given it before.
bool watches_for_room(const trace& t, const traced_call& wait, int fd) {
    const std::string number = std::to_string(fd);
    if (wait.arguments.starts_with("[{fd=" + number + ", events=POLLOUT}]")) {
        return true;
    }
    const std::string added = arguments_of(wait).front() + ", EPOLL_CTL_ADD, " +
                              number + ", {events=EPOLLOUT";
    return std::any_of(
        t.calls().begin(), t.calls().end(),
        [&](const traced_call& made) { return made.does(call::watch, added); });
}

// The wait's timing, as the program asks for it, on standard output and on the
// report's standard error, each a full pipe. The first 24 waits are made to say
// the output is ready, to fail, or to run out at once. A wait fails as poll
// does where the limit on descriptors leaves none for it. The twelfth write
// takes one byte. Every wait watches the output being written and asks to sleep
// up to a second. A pause follows a wait that said ready or could not be made,
// never one that ran out. The pauses go from 1 ms doubling to 100 ms, and from
// 1 ms again after the write that took something. None of them ends the run:
// once the waits are their own again, the reader takes everything.
TEST(non_blocking_output, each_wait_watches_its_output_and_pauses_double) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(if_emulated("strace sees the emulator's system calls"));
    constexpr int made_to_answer = 24;
    const struct {
        const char* what;
        stream options::*descriptor;
        int watched;
        int status;
    } outputs[] = {
        {"standard output", &options::out, 1, 0},
        {"the report's standard error", &options::err, 2, 2},
    };
    // A wait that could not be made is paused after at once. One that said
    // ready is paused after only once the write after it finds no room, which
    // the first write does not wait for. So before the twelfth write, which
    // takes something, come eleven pauses, or ten, or none.
    const struct {
        const char* what;
        const char* answer;
        std::vector<long> pauses;
    } waits[] = {
        {"said ready",
         "retval=1",
         {1, 2, 4, 8, 16, 32, 64, 100, 100, 100, 1, 2}},
        {"could not be made",
         "error=EINVAL",
         {1, 2, 4, 8, 16, 32, 64, 100, 100, 100, 100, 1, 2}},
        {"ran out", "retval=0", {}},
    };
    temporary_directory missing;  // no table in it
    for (const auto& out : outputs) {
        for (const auto& w : waits) {
            SCOPED_TRACE(std::string(out.what) + ", the waits " + w.what);
            channel p = make_pipe();
            shrink_pipe(p.write);
            fill_until_full(p.write);
            temporary_directory dir;
            const std::string log = dir.file("calls");
            options o;
            if (out.status == 2) {
                o.net_dir = missing.path();
            }
            o.*(out.descriptor) = given(p.write);
            o.wrapper = strace(
                {.log = log,
                 .traced = {call::write, call::watch, call::wait, call::pause},
                 .faults = {{call::write, "retval=1", nth_use(12)},
                            {call::wait, w.answer, {1, made_to_answer}}}});
            o.time_limit_ms = 60'000;
            process running = spawn(o);
            p.write.reset();
            auto waits_made = [&] {
                if (access(log.c_str(), F_OK) != 0) {
                    return std::size_t{0};
                }
                return trace(log).count(call::wait);
            };
            // The reader takes everything only once the first wait of the
            // program's own is over, so that it changes nothing before.
            auto deadline =
                std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (waits_made() <= made_to_answer &&
                   std::chrono::steady_clock::now() < deadline &&
                   !running.ended()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            read_slowly(p.read.get());
            result r = running.finish();
            EXPECT_TRUE(r.exited_with(out.status)) << r.describe();

            const trace t(log);
            std::vector<long> pauses;
            std::size_t waits_for_room = 0;
            bool may_pause = false;
            for (const traced_call& made : t.calls()) {
                if (made.does(call::wait)) {
                    ++waits_for_room;
                    EXPECT_TRUE(watches_for_room(t, made, out.watched)) << made;
                    EXPECT_EQ(wait_limit_ms(made), 1000) << made;
                    // A wait that ran out returns 0.
                    may_pause = made.result != "0";
                } else if (made.does(call::pause)) {
                    EXPECT_TRUE(may_pause) << "a pause after a wait that ran "
                                              "out: "
                                           << made;
                    pauses.push_back(wait_limit_ms(made));
                }
            }
            EXPECT_GT(waits_for_room, std::size_t{made_to_answer}) << t.text();
            if (!w.pauses.empty()) {
                ASSERT_GE(pauses.size(), w.pauses.size()) << t.text();
                pauses.resize(w.pauses.size());
            }
            EXPECT_EQ(pauses, w.pauses) << t.text();
        }
    }
}

// A wait or a pause cut short with EINTR, as a stop cuts them short, is no
// failure. The program goes straight back to the write, with no pause between,
// as the blocking write is asked again. Every byte arrives. The first two
// writes would block, so that there is a wait for room and then, the room found
// and refused, a pause. One or the other is cut short.
TEST(non_blocking_output, an_interrupted_wait_goes_straight_back_to_the_write) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(
        if_emulated("strace's injection counts the emulator's calls"));
    const struct {
        const char* what;
        call interrupted;
    } cases[] = {
        {"the wait for room", call::wait},
        {"the pause before writing again", call::pause},
    };
    temporary_directory net;
    const std::string text = "  sl  local_address\n   0: 0100007F:0277\n";
    net.write("tcp", text);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        channel p = make_pipe();
        temporary_directory dir;
        const std::string log = dir.file("calls");
        process running = spawn_non_blocking(
            net, p,
            {.log = log,
             .traced = {call::write, call::wait, call::pause},
             .faults = {{call::write, "error=EAGAIN", {1, 2}},
                        {c.interrupted, "error=EINTR", nth_use(1)}}},
            60'000);
        std::string got = read_slowly(p.read.get());
        result r = running.finish();
        expect_copied(r, got, text);
        // The call meant was the one cut short, and the write came next.
        const trace t(log);
        const auto& calls = t.calls();
        const auto cut = std::find_if(
            calls.begin(), calls.end(), [&](const traced_call& made) {
                return made.does(c.interrupted) && made.error == "EINTR";
            });
        ASSERT_NE(cut, calls.end()) << t.text();
        ASSERT_NE(cut + 1, calls.end()) << t.text();
        EXPECT_TRUE((cut + 1)->does(call::write)) << t.text();
    }
}

// A reader that goes away while the program waits for room. The run ends by
// SIGPIPE, as it would had the reader gone first, and does not hang.
TEST(non_blocking_output, a_reader_gone_while_waiting_ends_it_by_sigpipe) {
    for (const auto& c : inherited_sigpipe) {
        SCOPED_TRACE(c.what);
        channel p = make_pipe();
        shrink_pipe(p.write);
        fill_until_full(p.write);
        options o;
        o.out = given(p.write);
        o.sigpipe = c.state;
        o.time_limit_ms = 30'000;
        process running = spawn(o);
        p.write.reset();
        // Only once the program is known to wait: a reader gone before its
        // first write would meet it with EPIPE, and test nothing else.
        wait_until_blocked_in(running, call::wait);
        p.read.reset();
        result r = running.finish();
        EXPECT_TRUE(r.killed_by(SIGPIPE)) << r.describe();
        EXPECT_EQ(r.err, "");
    }
}

// A wait that sleeps uses next to no CPU time however long it lasts; one
// that spins, all of it. Startup and the copy itself take milliseconds.
constexpr double largest_share_of_a_cpu = 0.1;

// When a terminal's other side closes. Waiting, the program meets it in
// the middle of its wait; before, at its first write.
enum class hang_up { before_the_run, while_it_waits };
const struct {
    const char* what;
    hang_up when;
} hang_ups[] = {
    {"closed before the run", hang_up::before_the_run},
    {"closed while the program waits", hang_up::while_it_waits},
};

// A terminal's master, non-blocking and full, whose slave has closed or closes
// while the program runs, and never comes back. A blocking write would sleep
// until the run is ended, and so does the program, asleep. `o` gives the master
// to the program as one of its descriptors.
void expect_a_wait_until_ended(options o, stream options::*descriptor) {
    for (const auto& c : hang_ups) {
        SCOPED_TRACE(c.what);
        terminal t = make_terminal();
        if (c.when == hang_up::before_the_run) {
            t.slave.reset();
        }
        fill_until_full(t.master);
        o.*descriptor = given(t.master);
        o.time_limit_ms = 20'000;
        process running = spawn(o);
        // Only once the program is known to wait: it would otherwise meet
        // the hang-up at its first write, as in the other case. A hang-up
        // is a ready that takes nothing, met with pauses.
        if (c.when == hang_up::while_it_waits) {
            wait_until_blocked_in(running, call::wait);
            t.slave.reset();
        }
        wait_until_blocked_in(running, call::pause);
        // Ten times the longest pause.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_FALSE(running.ended()) << "the run ended on its own";
        kill(running.pid, SIGTERM);
        result r = running.finish();
        EXPECT_TRUE(r.killed_by(SIGTERM)) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_LT(r.cpu_s, largest_share_of_a_cpu * r.wall_s) << r.describe();
    }
}

TEST(non_blocking_output, a_terminal_that_never_comes_back_is_waited_on) {
    expect_a_wait_until_ended(options(), &options::out);
}

// The failure report's standard error the same terminal: the report waits
// as standard output would.
TEST(non_blocking_output,
     the_report_waits_on_a_terminal_that_never_comes_back) {
    TCPTABLE_SKIP(unless_user_namespace());
    temporary_directory missing;  // no table in it
    options o;
    o.net_dir = missing.path();
    expect_a_wait_until_ended(o, &options::err);
}

// The report's standard error handed over in non-blocking mode, full, and
// read slowly: the report arrives whole, as it would through a blocking one.
TEST(non_blocking_output, the_report_reaches_a_slow_standard_error_whole) {
    TCPTABLE_SKIP(unless_user_namespace());
    temporary_directory net;
    channel p = make_pipe();
    shrink_pipe(p.write);
    std::size_t filled = fill_until_full(p.write);
    options o;
    o.net_dir = net.path();
    o.err = given(p.write);
    process running = spawn(o);
    p.write.reset();
    result got;
    got.err = read_slowly(p.read.get());
    result r = running.finish();
    ASSERT_EQ(got.err.substr(0, filled), std::string(filled, '#'));
    got.err.erase(0, filled);
    got.status = r.status;
    expect_failure_report(got, missing_table);
}

// A terminal's master, non-blocking and full, whose other side closes while the
// program waits. The other side is opened again a moment later and read, as a
// console client that reconnects does. The terminal keeps its input while the
// master is open. Every byte arrives, as it would through a blocking write.
TEST(non_blocking_output,
     a_terminal_whose_other_side_comes_back_gets_every_byte) {
    TCPTABLE_SKIP(unless_user_namespace());
    const std::string text = table_of(std::size_t{16} * 1024);
    temporary_directory net;
    net.write("tcp", text);
    terminal t = make_terminal();
    const std::string slave = ptsname(t.master.get());
    std::size_t filled = fill_until_full(t.master);
    options o;
    o.net_dir = net.path();
    o.out = given(t.master);
    o.time_limit_ms = 60'000;
    process running = spawn(o);
    wait_until_blocked_in(running, call::wait);
    t.slave.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t.slave = open_file(slave, O_RDWR | O_NOCTTY);
    // A terminal tells of no end, and the master open here keeps it open after
    // the run. So what has come, once the run has ended and nothing more is to
    // be read, is all there is.
    std::string got;
    std::string chunk(65536, '\0');
    while (got.size() < filled + text.size() + 1) {
        pollfd p{t.slave.get(), POLLIN, 0};
        bool ended = running.ended();
        int ready = poll(&p, 1, 100);
        if (ready > 0) {
            ssize_t n = read(t.slave.get(), chunk.data(), chunk.size());
            ASSERT_GT(n, 0) << std::strerror(errno);
            got.append(chunk.data(), static_cast<std::size_t>(n));
        } else if (ready == 0 && ended) {
            break;
        }
    }
    result r = running.finish();
    expect_filler_then_copied(r, got, filled, text);
}

// A UNIX socket, non-blocking and full, whose peer shuts down its reading while
// the program waits. poll never tells of it, but the write asked again meets
// EPIPE within a second. The blocking write meets it at once. On standard
// output that ends the run by SIGPIPE; on the report's standard error, with
// status 2.
TEST(non_blocking_output, a_peer_that_stops_reading_ends_it_as_a_broken_pipe) {
    TCPTABLE_SKIP(unless_user_namespace());
    temporary_directory missing;  // no table in it
    const struct {
        const char* what;
        int type;
        stream options::*descriptor;
    } cases[] = {
        {"a stream socket as standard output", SOCK_STREAM, &options::out},
        {"a seqpacket socket as standard output", SOCK_SEQPACKET,
         &options::out},
        {"a stream socket as the report's standard error", SOCK_STREAM,
         &options::err},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int s[2];
        ASSERT_EQ(socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, s), 0);
        unique_fd program_end(s[0]);
        unique_fd peer(s[1]);
        fill_until_full(program_end);
        options o;
        const bool report = c.descriptor == &options::err;
        if (report) {
            o.net_dir = missing.path();
        }
        o.*(c.descriptor) = given(program_end);
        o.time_limit_ms = 20'000;
        process running = spawn(o);
        program_end.reset();
        wait_until_blocked_in(running, call::wait);
        ASSERT_EQ(shutdown(peer.get(), SHUT_RD), 0);
        result r = running.finish();
        if (report) {
            EXPECT_TRUE(r.exited_with(2)) << r.describe();
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_TRUE(r.killed_by(SIGPIPE)) << r.describe();
            EXPECT_EQ(r.err, "");
        }
    }
}

// A loopback TCP connection, non-blocking and full, whose sender keeps time
// stamps of what it sends in its error queue. Nobody reads that queue. poll
// reports an error without room, as a socket does with anything in that queue.
// The reader drains the connection a second later. Every byte arrives, as it
// would through a blocking write.
TEST(non_blocking_output, a_socket_with_a_time_stamp_queued_gets_every_byte) {
    TCPTABLE_SKIP(unless_user_namespace());
    const std::string text = table_of(std::size_t{4} * 1024);
    temporary_directory net;
    net.write("tcp", text);

    static constexpr int small = 4096;
    network_namespace ns([] { return connected_over_loopback(4096); });
    unique_fd& receiver = ns.handed_over().at(0);
    unique_fd& sender = ns.handed_over().at(1);
    ASSERT_EQ(
        setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small),
        0);
    const int stamps = SOF_TIMESTAMPING_TX_SOFTWARE |
                       SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
    ASSERT_EQ(setsockopt(sender.get(), SOL_SOCKET, SO_TIMESTAMPING, &stamps,
                         sizeof stamps),
              0)
        << std::strerror(errno);
    std::size_t filled = fill_until_full(sender);
    pollfd p{sender.get(), POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1);
    ASSERT_EQ(p.revents & (POLLERR | POLLOUT), POLLERR)
        << "the sender is not full with a time stamp queued: " << p.revents;

    options o;
    o.net_dir = net.path();
    o.out = given(sender);
    o.time_limit_ms = 60'000;
    process running = spawn(o);
    sender.reset();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string got = read_slowly(
        receiver.get(),
        {.chunk = 65536, .pause_us = 200, .until = filled + text.size() + 1});
    result r = running.finish();
    expect_filler_then_copied(r, got, filled, text);
    EXPECT_LT(r.cpu_s, largest_share_of_a_cpu * r.wall_s) << r.describe();
}

// What a slow reader of an output gets: a terminal tells of no end, so
// there the reading stops at `until` bytes.
using reader = std::string (*)(const unique_fd& read_end, std::size_t until);

std::string read_stream(const unique_fd& read_end, std::size_t until) {
    return read_slowly(read_end.get(),
                       {.chunk = 65536, .pause_us = 2000, .until = until});
}

// A page at a time, each read making room for one more of a pipe's pages.
std::string read_in_pages(const unique_fd& read_end, std::size_t until) {
    return read_slowly(read_end.get(),
                       {.chunk = 4096, .pause_us = 200, .until = until});
}

// Whoever shares the output's description may make it blocking again while the
// program waits. That may be a shell, a job control program, or anything that
// restores a pipe's or a terminal's mode. The EAGAIN the program had still
// means "later". The next write simply blocks, as a blocking one would have
// from the start. strace holds the program after its first write, refused for
// want of room, while the flag is cleared.
TEST(non_blocking_output, made_blocking_while_it_waits_gets_every_byte) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(if_emulated("strace sees the emulator's system calls"));
    const std::string text = table_of(std::size_t{64} * 1024);
    temporary_directory net;
    net.write("tcp", text);
    for (const auto& c : waitable_outputs) {
        SCOPED_TRACE(c.what);
        channel ends = c.make();
        std::size_t filled = fill_until_full(ends.write);
        options o;
        o.net_dir = net.path();
        o.out = given(ends.write);
        o.wrapper =
            strace({.faults = {{call::write, "delay_exit=2s", nth_use(1)}}});
        o.time_limit_ms = 60'000;
        process running = spawn(o);
        wait_until_blocked_in(running, call::write, traced_program(running));
        int fd = ends.write.get();
        ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
        ends.write.reset();
        std::string got = read_stream(ends.read, filled + text.size() + 1);
        result r = running.finish();
        expect_filler_then_copied(r, got, filled, text);
    }
}

// A wait that cannot be made is no failure. Neither an epoll set nor poll can
// be made once a limit on descriptors, lowered from outside, leaves none. The
// program then pauses on the clock, which needs no descriptor, and asks the
// write again. It goes on asleep, as a blocking write would go on sleeping.
// strace holds the first write while the limit is lowered, before any wait has
// made its set. Once the reader is back, everything arrives: the table on
// standard output, the report on standard error.
TEST(non_blocking_output,
     no_descriptor_left_for_the_wait_still_gets_every_byte) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(unless_descriptors_can_be_limited());
    const std::string text = table_of(std::size_t{16} * 1024);
    temporary_directory net;
    net.write("tcp", text);
    temporary_directory missing;  // no table in it
    const struct {
        const char* what;
        stream options::*descriptor;
    } cases[] = {
        {"standard output", &options::out},
        {"the report's standard error", &options::err},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool report = c.descriptor == &options::err;
        channel p = make_pipe();
        shrink_pipe(p.write);
        std::size_t filled = fill_until_full(p.write);
        options o;
        o.net_dir = report ? missing.path() : net.path();
        o.*(c.descriptor) = given(p.write);
        o.wrapper =
            strace({.faults = {{call::write, "delay_exit=1s", nth_use(1)}}});
        o.time_limit_ms = 60'000;
        process running = spawn(o);
        p.write.reset();
        const pid_t program = traced_program(running);
        wait_until_blocked_in(running, call::write, program);
        const rlimit none{0, 0};
        ASSERT_EQ(prlimit(program, RLIMIT_NOFILE, &none, nullptr), 0)
            << std::strerror(errno);
        wait_until_blocked_in(running, call::pause, program);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_FALSE(running.ended()) << "the run ended on its own";
        std::string got = read_slowly(p.read.get());
        result r = running.finish();
        if (report) {
            ASSERT_GE(got.size(), filled);
            EXPECT_EQ(got.substr(0, filled), std::string(filled, '#'));
            r.err = got.substr(filled);
            expect_failure_report(r, missing_table);
        } else {
            expect_filler_then_copied(r, got, filled, text);
        }
        EXPECT_LT(r.cpu_s, largest_share_of_a_cpu * r.wall_s) << r.describe();
    }
}

// Standard output non-blocking and full, and its reader away for seconds, many
// times the longest pause between two writes. The program sleeps while it
// waits, and when the reader is back every byte arrives. `ends` is filled here.
// `other_writer`, where open, writes its own '#'s into it meanwhile, taking
// room the program could have had.
void expect_a_sleeping_wait(channel ends, reader read_output,
                            unique_fd other_writer = unique_fd()) {
    const std::string text = table_of(std::size_t{128} * 1024);
    temporary_directory net;
    net.write("tcp", text);
    std::size_t filled = fill_until_full(ends.write);

    options o;
    o.net_dir = net.path();
    o.out = given(ends.write);
    o.time_limit_ms = 60'000;
    process running = spawn(o);
    ends.write.reset();

    const std::size_t other_share =
        other_writer.get() >= 0 ? std::size_t{256} * 1024 : 0;
    std::thread other;
    if (other_share > 0) {
        other = std::thread([fd = std::move(other_writer), other_share] {
            // Each no larger than what a pipe takes whole, so that the
            // '#'s stay together.
            const std::string block(512, '#');
            for (std::size_t sent = 0; sent < other_share;) {
                ssize_t n = write(fd.get(), block.data(), block.size());
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string got =
        read_output(ends.read, filled + text.size() + 1 + other_share);
    if (other.joinable()) {
        other.join();
    }
    result r = running.finish();

    // The filler and the other writer's '#'s aside, the program's bytes
    // came in order.
    std::size_t hashes =
        static_cast<std::size_t>(std::count(got.begin(), got.end(), '#'));
    EXPECT_EQ(hashes, filled + other_share);
    std::erase(got, '#');
    expect_copied(r, got, text);
    EXPECT_LT(r.cpu_s, largest_share_of_a_cpu * r.wall_s) << r.describe();
}

TEST(non_blocking_output, a_reader_back_after_a_long_pause_gets_every_byte) {
    TCPTABLE_SKIP(unless_user_namespace());
    for (const auto& c : waitable_outputs) {
        SCOPED_TRACE(c.what);
        expect_a_sleeping_wait(c.make(), read_stream);
    }
}

// Another writer of the same pipe, blocking, takes the room the reader makes as
// often as the program does. The program's writes then meet EAGAIN after waits
// that found room, and go on.
TEST(non_blocking_output, a_pipe_shared_with_another_writer_gets_every_byte) {
    TCPTABLE_SKIP(unless_user_namespace());
    channel ends = make_pipe();
    // An open file description of its own, so that the program's being
    // non-blocking is not the other writer's too.
    unique_fd other = open_file(
        "/proc/self/fd/" + std::to_string(ends.write.get()), O_WRONLY);
    expect_a_sleeping_wait(std::move(ends), read_in_pages, std::move(other));
}

// The messages of a netlink socket, one after another, until `until`
// bytes have come.
std::string read_messages(const unique_fd& read_end, std::size_t until) {
    std::string text;
    std::string message(std::size_t{1} << 20, '\0');
    while (text.size() < until) {
        pollfd p{read_end.get(), POLLIN, 0};
        if (poll(&p, 1, 30'000) <= 0) {
            break;
        }
        ssize_t n =
            recv(read_end.get(), message.data(), message.size(), MSG_TRUNC);
        if (n <= 0 || static_cast<std::size_t>(n) > message.size()) {
            break;
        }
        text.append(message.data(), static_cast<std::size_t>(n));
    }
    return text;
}

// A netlink socket whose receiver is full: poll calls it writable, and
// every write answers EAGAIN until the receiver takes its messages. The
// program waits in pauses, not by asking again and again.
TEST(non_blocking_output, a_socket_ready_but_taking_nothing_is_waited_on) {
    TCPTABLE_SKIP(unless_user_namespace());
    channel ends;
    TCPTABLE_SKIP(make_netlink_pair(ends));
    expect_a_sleeping_wait(std::move(ends), read_messages);
}

// A send timeout spent in a call that took nothing ends the run where the
// blocking write's last sleep ends. That is at a write answered EAGAIN, asked
// once the timeout is spent. Before it come waits and pauses that together ask
// for no more than the timeout. A netlink socket whose receiver is full calls
// itself ready and takes nothing, so the wait is made of pauses.
TEST(non_blocking_output, a_spent_timeout_ends_at_a_write_answered_eagain) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(if_emulated("strace sees the emulator's system calls"));
    channel ends;
    TCPTABLE_SKIP(make_netlink_pair(ends));
    const timeval half_a_second{0, 500'000};
    ASSERT_EQ(setsockopt(ends.write.get(), SOL_SOCKET, SO_SNDTIMEO,
                         &half_a_second, sizeof half_a_second),
              0);
    fill_until_full(ends.write);
    temporary_directory net;
    net.write("tcp", table_of(std::size_t{16} * 1024));
    temporary_directory dir;
    const std::string log = dir.file("calls");
    options o;
    o.net_dir = net.path();
    o.out = given(ends.write);
    o.wrapper =
        strace({.log = log, .traced = {call::write, call::wait, call::pause}});
    o.time_limit_ms = 60'000;
    result r = run(o);
    expect_failure_report(r,
                          "write /dev/stdout: resource temporarily "
                          "unavailable");
    // Each wait asks for what is left of the timeout, and returns at once;
    // the pauses between them sleep it out.
    const trace t(log);
    long paused_ms = 0;
    long left_ms = 500;
    const traced_call* last = nullptr;
    for (const traced_call& c : t.calls()) {
        if (c.does(call::wait)) {
            EXPECT_LE(wait_limit_ms(c), left_ms) << c;
            left_ms = wait_limit_ms(c);
            last = &c;
        } else if (c.does(call::pause)) {
            paused_ms += wait_limit_ms(c);
            last = &c;
        } else if (c.does(call::write, "1, ")) {
            last = &c;
        }
    }
    EXPECT_LE(paused_ms, 501) << t.text();
    EXPECT_GE(paused_ms, 400) << t.text();
    ASSERT_NE(last, nullptr) << t.text();
    EXPECT_TRUE(last->does(call::write, "1, ") && last->error == "EAGAIN")
        << t.text();
}

}  // namespace
