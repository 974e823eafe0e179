// SPDX-License-Identifier: MIT
// What the caller hands over besides the table: arguments, the
// environment and standard input.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "harness/process.hpp"

using namespace tcptable_test;

namespace {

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
