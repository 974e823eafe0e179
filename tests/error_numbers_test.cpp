// SPDX-License-Identifier: MIT
// Each error the table's open or read can meet is described as the
// target's own C library describes it, whatever the locale.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/process.hpp"
#include "harness/strace.hpp"

using namespace tcptable_test;

namespace {

// What a failure report must say of each error number, by the target's own
// C library: the description helper's answer, one line a number.
std::vector<std::string> descriptions_of(const std::vector<int>& numbers) {
    options o;
    o.program = description_helper;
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

// Runs `count` cases side by side, `at_once` at a time. `start` starts the
// processes of a case. `check` finishes and checks them, case by case, in the
// order they were started.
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
    // Under the sanitizers every run costs a hundred times as much, and takes
    // the same path. There every described number and a stride through the rest
    // are enough to show that path is sound.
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

// An strace wrapper that makes every open of the table fail with `number`. It
// is found by its path, which the program and an emulator running it ask for
// alike. A table of the test's own keeps the path from resolving elsewhere,
// which strace would remark on standard error.
std::vector<std::string> failing_open(int number) {
    return strace({.follow_forks = true,
                   .faults = {{call::open, "error=" + std::to_string(number),
                               uses_naming("/proc/net/tcp")}}});
}

// Every error the kernel can name, as the program's open of the table meets it.
// Each is checked against what the target's own C library says of that error.
// Architectures number their errors differently, and an emulator hands the
// program its own target's number for each.
TEST(error_numbers, each_named_error_reads_as_the_targets_c_library_says) {
    TCPTABLE_SKIP(unless_user_namespace());
    temporary_directory net;
    net.write("tcp", "row\n");
    // Past every architecture's highest (MIPS's EDQUOT, 1133). An emulator
    // hands on a number it has no name for unchanged, so the target's own
    // numbers are reached too. It keeps 512 and 513, which the kernel never
    // returns, for its own restarted and interrupted calls. An interruption is
    // retried, so it is never reported.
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
            reference.program = description_helper;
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

// What the C library itself says of ENOENT in the locale that `settings` name,
// as a program that follows the locale would say it. Also the locale it took
// for messages: "none" where that is not installed.
struct localized {
    std::string locale;
    std::string text;
};
localized c_library_in(const std::vector<std::string>& settings) {
    options o;
    o.program = description_helper;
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

// Each row names another language in another way. A row tests something only
// where the C library itself answers in that language. So that is made sure of
// before the program is asked.
TEST(error_numbers, descriptions_do_not_follow_the_locale) {
    TCPTABLE_SKIP(unless_user_namespace());
    // UTF-8 throughout. The C library converts its messages to any other
    // encoding through modules it loads. A static program for another
    // architecture cannot load them under an emulator.
    const std::vector<std::string> rows[] = {
        {"LC_ALL=de_DE.UTF-8"},
        {"LANG=fr_FR.UTF-8"},
        {"LC_MESSAGES=es_ES.UTF-8"},
        // A list of languages for its messages, under a locale of a language of
        // its own. Every C library takes the list then, while some pass over it
        // in the C locale and in C.UTF-8.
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

}  // namespace
