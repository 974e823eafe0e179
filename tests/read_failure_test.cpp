// SPDX-License-Identifier: MIT
// When the table cannot be opened or read: the report, the exit status, and
// the system calls around the failure.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/process.hpp"
#include "harness/strace.hpp"

using namespace tcptable_test;

namespace {

TEST(read_failure, real_failures_are_reported_in_full) {
    TCPTABLE_SKIP(unless_user_namespace());
    const struct {
        const char* what;
        void (*prepare)(const temporary_directory& net, options& o);
        const char* first_line;
    } cases[] = {
        {"the table does not exist",
         [](const temporary_directory&, options&) {}, missing_table},
        {"the table's mode lets nobody read it",
         [](const temporary_directory& net, options& o) {
             net.write("tcp", "secret\n", 0000);
             o.bound_by_file_modes = true;
         },
         "open /proc/net/tcp: permission denied"},
        {"the table is a directory",
         [](const temporary_directory& net, options&) {
             mkdir(net.file("tcp").c_str(), 0755);
         },
         "read /proc/net/tcp: is a directory"},
        {"the device behind the table fails",
         [](const temporary_directory& net, options& o) {
             net.write("tcp", "");
             o.tcp_source = "/proc/self/mem";
         },
         "read /proc/net/tcp: input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_directory net;
        options o;
        o.net_dir = net.path();
        c.prepare(net, o);
        expect_failure_report(run(o), c.first_line);
    }
}

// The report needs no descriptor of its own, nor one to wait with: with
// none left, and with none at all and standard error full and
// non-blocking, where no wait can be made and the program pauses until
// the reader drains it, the report arrives whole.
TEST(read_failure, no_descriptor_left_still_gives_the_whole_report) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(unless_descriptors_can_be_limited());
    TCPTABLE_SKIP(when(linked_dynamically, skip_cause::dynamic,
                       "a dynamically linked build needs descriptors to load "
                       "its libraries before the table is opened"));
    temporary_directory net;
    net.write("tcp", "row\n");
    const struct {
        const char* what;
        rlim_t open_files;
        bool full_error;
    } cases[] = {
        {"none left", 3, false},
        {"none at all, standard error full and non-blocking", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        options o;
        o.net_dir = net.path();
        o.open_files = c.open_files;
        const char* first_line = "open /proc/net/tcp: too many open files";
        if (!c.full_error) {
            expect_failure_report(run(o), first_line);
            continue;
        }
        channel p = make_pipe();
        shrink_pipe(p.write);
        std::size_t filled = fill_until_full(p.write);
        o.err = given(p.write);
        o.time_limit_ms = 60'000;
        process running = spawn(o);
        p.write.reset();
        wait_until_blocked_in(running, call::pause);
        result got;
        got.err = read_slowly(p.read.get());
        result r = running.finish();
        ASSERT_GE(got.err.size(), filled);
        ASSERT_EQ(got.err.substr(0, filled), std::string(filled, '#'));
        got.err.erase(0, filled);
        got.status = r.status;
        expect_failure_report(got, first_line);
    }
}

TEST(read_failure, a_file_whose_mode_lets_it_be_read_is_copied) {
    TCPTABLE_SKIP(unless_user_namespace());
    temporary_directory net;
    net.write("tcp", "row\n", 0444);
    options o;
    o.net_dir = net.path();
    o.bound_by_file_modes = true;
    result r = run(o);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.out, "row\n\n");
    EXPECT_EQ(r.err, "");
}

// What a failure report must say of each error number, by the target's own
// C library: the description helper's answer, one line a number.
std::vector<std::string> descriptions_of(const std::vector<int>& numbers) {
    options o;
    o.program = describe;
    std::transform(numbers.begin(), numbers.end(), std::back_inserter(o.args),
                   [](int n) { return std::to_string(n); });
    result r = run(o);
    if (!r.exited_with(0)) {
        throw std::runtime_error("the description helper failed: " +
                                 r.describe());
    }
    std::vector<std::string> said = lines(r.out);
    if (said.size() != numbers.size()) {
        throw std::runtime_error("the description helper said:\n" + r.out);
    }
    return said;
}

std::size_t cores() {
    return std::max(2U, std::thread::hardware_concurrency());
}

// Runs `count` cases side by side, `at_once` at a time: `start` starts the
// processes of a case, and `check` finishes and checks them, case by case
// in the order they were started.
void side_by_side(
    std::size_t count, std::size_t at_once,
    const std::function<std::vector<process>(std::size_t)>& start,
    const std::function<void(std::size_t, std::vector<process>&)>& check) {
    std::deque<std::pair<std::size_t, std::vector<process>>> running;
    auto finish_down_to = [&](std::size_t left) {
        while (running.size() > left) {
            check(running.front().first, running.front().second);
            running.pop_front();
        }
    };
    for (std::size_t i = 0; i < count; ++i) {
        running.emplace_back(i, start(i));
        finish_down_to(at_once);
    }
    finish_down_to(0);
}

// Every error number the kernel can return, injected into the program's
// own open and its first read, against what the target's C library says.
TEST(error_numbers, every_number_is_described_by_the_rule) {
    TCPTABLE_SKIP(if_emulated(
        "strace's injection counts the emulator's calls, not the program's"));
    const struct {
        call what;
        const char* operation;
    } calls[] = {{call::open, "open"}, {call::read, "read"}};
    // Under the sanitizers every run costs a hundred times as much and
    // takes the same path; there every described number and a stride
    // through the rest are enough to show that path is sound.
    std::vector<int> numbers;
    for (int number = 1; number <= 4095; ++number) {
        if (!sanitized || number <= 140 || number % 13 == 0) {
            numbers.push_back(number);
        }
    }
    const std::vector<std::string> described = descriptions_of(numbers);
    std::string table = read_file("/proc/net/tcp");
    for (const auto& call : calls) {
        side_by_side(
            numbers.size(), 2 * cores(),
            [&](std::size_t i) {
                options o;
                o.wrapper =
                    strace({.faults = {{call.what,
                                        "error=" + std::to_string(numbers[i]),
                                        table_use(call.what)}}});
                std::vector<process> started;
                started.push_back(spawn(o));
                return started;
            },
            [&](std::size_t i, std::vector<process>& started) {
                SCOPED_TRACE(std::string(call.operation) + " failing with " +
                             std::to_string(numbers[i]));
                result r = started[0].finish();
                if (numbers[i] == EINTR) {
                    // An interruption is retried, not reported.
                    EXPECT_TRUE(r.exited_with(0)) << r.describe();
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(r.out.substr(0, 20), table.substr(0, 20));
                } else {
                    expect_failure_report(
                        r, std::string(call.operation) +
                               " /proc/net/tcp: " + described[i]);
                }
            });
    }
}

// An strace wrapper that makes every open of the table fail with `number`.
// It is found by its path, which the program and an emulator running it ask
// for alike; a table of the test's own keeps the path from resolving
// elsewhere, which strace would remark on standard error.
std::vector<std::string> failing_open(int number) {
    return strace({.follow_forks = true,
                   .faults = {{call::open, "error=" + std::to_string(number),
                               uses_naming("/proc/net/tcp")}}});
}

// Every error the kernel can name, as the program's open of the table
// meets it, against what the target's own C library says of that error:
// architectures number their errors differently, and an emulator hands the
// program its own target's number for each.
TEST(error_numbers, each_named_error_reads_as_the_targets_c_library_says) {
    TCPTABLE_SKIP(unless_user_namespace());
    temporary_directory net;
    net.write("tcp", "row\n");
    // Past every architecture's highest (MIPS's EDQUOT, 1133). An emulator
    // hands on a number it has no name for unchanged, so the target's own
    // numbers are reached too; it keeps 512 and 513, which the kernel never
    // returns, for its own restarted and interrupted calls. An interruption
    // is retried, so it is never reported.
    std::vector<int> numbers;
    for (int number = 1; number <= 1200; ++number) {
        if (number != EINTR &&
            !(emulated && (number == 512 || number == 513))) {
            numbers.push_back(number);
        }
    }
    numbers.push_back(4095);
    side_by_side(
        numbers.size(), cores(),
        [&](std::size_t i) {
            options o;
            o.net_dir = net.path();
            o.wrapper = failing_open(numbers[i]);
            options reference = o;
            reference.program = describe;
            std::vector<process> started;
            started.push_back(spawn(o));
            started.push_back(spawn(reference));
            return started;
        },
        [&](std::size_t i, std::vector<process>& started) {
            SCOPED_TRACE("open failing with " + std::to_string(numbers[i]));
            result said = started[1].finish();
            ASSERT_TRUE(said.exited_with(0)) << said.describe() << said.out;
            ASSERT_EQ(lines(said.out).size(), 1U) << said.out;
            expect_failure_report(started[0].finish(), lines(said.out)[0]);
        });
}

// What the C library itself says of ENOENT in the locale that `settings`
// name, as a program that follows the locale would say it, and the locale
// it took for messages: "none" where that is not installed.
struct localized {
    std::string locale;
    std::string text;
};
localized c_library_in(const std::vector<std::string>& settings) {
    options o;
    o.program = describe;
    o.args = {"--in-locale", std::to_string(ENOENT)};
    o.clear_environment = true;
    o.env = settings;
    result r = run(o);
    std::vector<std::string> said = lines(r.out);
    if (!r.exited_with(0) || said.size() != 2) {
        throw std::runtime_error("the description helper said:\n" + r.out +
                                 r.describe());
    }
    return {said[0], said[1]};
}

// Each row names another language in another way. Only where the C
// library itself answers in that language does a row test anything, so
// that is made sure of before the program is asked.
TEST(error_numbers, descriptions_do_not_follow_the_locale) {
    TCPTABLE_SKIP(unless_user_namespace());
    // UTF-8 throughout: the C library converts its messages to any other
    // encoding through modules it loads, which a static program for another
    // architecture cannot load under an emulator.
    const std::vector<std::string> rows[] = {
        {"LC_ALL=de_DE.UTF-8"},
        {"LANG=fr_FR.UTF-8"},
        {"LC_MESSAGES=es_ES.UTF-8"},
        // A list of languages for its messages, under a locale of a
        // language of its own: every C library takes the list then, while
        // some pass over it in the C locale and in C.UTF-8.
        {"LC_ALL=en_US.UTF-8", "LANGUAGE=de:fr"},
    };
    const std::string english = c_library_in({}).text;
    std::string locales;
    std::string messages;
    for (const auto& settings : rows) {
        localized said = c_library_in(settings);
        // Appended in parts: GCC 12 warns of an overlap that is not there
        // in a sum of strings here.
        if (said.locale == "none") {
            locales.append(" ").append(settings[0], settings[0].find('=') + 1);
        } else if (said.text == english) {
            messages.append(" ").append(settings.back());
        }
    }
    if (!locales.empty() || !messages.empty()) {
        std::string missing;
        if (!locales.empty()) {
            missing.append(" the locales").append(locales).append(";");
        }
        if (!messages.empty()) {
            missing.append(" its messages for").append(messages).append(";");
        }
        TCPTABLE_SKIP(if_emulated(
            "the target's C library does not take this machine's locales:" +
            missing));
        TCPTABLE_SKIP(skip(skip_cause::locales,
                           "the C library answers in English, so no row "
                           "would test anything; missing:" +
                               missing +
                               " (Debian: locales-all, with libc-l10n for "
                               "the messages)"));
    }

    temporary_directory net;
    net.write("tcp", "row\n");
    for (const auto& settings : rows) {
        SCOPED_TRACE(settings.back());
        options o;
        o.net_dir = net.path();
        o.wrapper = failing_open(ENOENT);
        o.clear_environment = true;
        o.env = settings;
        // For strace, which finds an emulator there.
        if (const char* path = std::getenv("PATH")) {
            o.env.push_back(std::string("PATH=") + path);
        }
        expect_failure_report(run(o), missing_table);
    }
}

// The program's system calls as strace records them, with `answer` put
// into its use of the table for `what` where one is given.
trace traced_calls(const temporary_directory& dir, call what,
                   const std::string& answer, stream in, result& r) {
    std::string log = dir.file("calls");
    options o;
    o.in = in;
    tracing t{.log = log};
    if (!answer.empty()) {
        t.faults = {{what, answer, table_use(what)}};
    }
    o.wrapper = strace(t);
    r = run(o);
    return trace(log);
}

bool opens_the_table(const traced_call& c) {
    return c.does(call::open) && c.names_table();
}

TEST(system_calls, one_open_closed_before_anything_is_written) {
    TCPTABLE_SKIP(if_emulated("strace sees the emulator's system calls"));
    const struct {
        const char* what;
        call faulted;
        const char* answer;  // none where empty
        int status;
        std::size_t opens;
        const char* written_to;  // the descriptor that gets the one write
        stream in = {stream::null_device};
    } cases[] = {
        {"a successful run", call::open, "", 0, 1, "1, "},
        // The table then opens as descriptor 0, the lowest free one.
        {"standard input closed",
         call::open,
         "",
         0,
         1,
         "1, ",
         {stream::closed}},
        {"a failed open is not retried", call::open, "error=EACCES", 2, 1,
         "2, "},
        {"an interrupted open is", call::open, "error=EINTR", 0, 2, "1, "},
        {"a failed read", call::read, "error=EIO", 2, 1, "2, "},
        {"a failed read of the table as descriptor 0",
         call::read,
         "error=EIO",
         2,
         1,
         "2, ",
         {stream::closed}},
        {"an interrupted read is retried", call::read, "error=EINTR", 0, 1,
         "1, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_directory dir;
        result r;
        const trace t = traced_calls(dir, c.faulted, c.answer, c.in, r);
        const std::vector<traced_call>& calls = t.calls();
        EXPECT_TRUE(r.exited_with(c.status)) << r.describe();

        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), opens_the_table),
                  static_cast<std::ptrdiff_t>(c.opens))
            << t.text();
        for (const traced_call& made : calls) {
            if (opens_the_table(made)) {
                EXPECT_TRUE(made.arguments.ends_with(
                    R"("/proc/net/tcp", O_RDONLY|O_CLOEXEC)"))
                    << made;
            }
        }
        // Standard input is never touched, standard output gets one write
        // request (or none, after a failure), and the table is closed by
        // then, on every path that opened it, whatever its number.
        if (c.in.what != stream::closed) {
            EXPECT_EQ(t.count(call::read, "0,"), 0U);
        }
        EXPECT_EQ(t.count(call::write, "1, "), c.status == 0 ? 1U : 0U);
        EXPECT_EQ(t.count(call::write, c.written_to), 1U);
        std::size_t written = t.find(call::write, c.written_to);
        ASSERT_LT(written, calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const traced_call& opened = calls[i];
            if (!opens_the_table(opened) || opened.result == "-1") {
                continue;
            }
            auto closed_at =
                std::find_if(calls.begin() + static_cast<std::ptrdiff_t>(i),
                             calls.end(), [&](const traced_call& made) {
                                 return made.does(call::close) &&
                                        made.arguments == opened.result;
                             });
            EXPECT_LT(closed_at - calls.begin(),
                      static_cast<std::ptrdiff_t>(written))
                << "the table is closed after the first write, or never";
        }
    }
}

}  // namespace
