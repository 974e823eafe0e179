// SPDX-License-Identifier: MIT
// Any content is copied whole, byte for byte, from a regular file or a FIFO.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "harness/tables.hpp"

using namespace tcptable_test;

namespace {

std::string every_byte_value() {
    std::string text;
    for (int round = 0; round < 3; ++round) {
        for (int b = 0; b < 256; ++b) {
            text.push_back(static_cast<char>(b));
        }
    }
    return text;
}

// The content itself, or as many patterned bytes, made as the case runs. Every
// process the tests start is a fork of one that holds each case's parameters,
// and copies them as it forks.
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
    // Either side of each boundary the program has. A regular file gets room
    // for its size and one byte more. A FIFO, which reports none, grows its
    // room once less than a page is left.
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

}  // namespace
