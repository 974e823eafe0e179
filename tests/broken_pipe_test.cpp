// SPDX-License-Identifier: MIT
// When standard output is a pipe whose reader is gone: the run ends by
// SIGPIPE, whatever state of that signal it inherited.

#include <gtest/gtest.h>

#include <csignal>

#include "harness/process.hpp"

using namespace tcptable_test;

namespace {

// A broken pipe ends the run by SIGPIPE in every state of that signal the
// program may inherit.
TEST(broken_pipe, ends_the_process_by_sigpipe_whatever_it_inherited) {
    for (const auto& c : inherited_sigpipe) {
        SCOPED_TRACE(c.what);
        options o;
        unique_fd reader_gone = make_pipe().write;
        o.out = given(reader_gone);
        o.sigpipe = c.state;
        result r = run(o);
        EXPECT_TRUE(r.killed_by(SIGPIPE)) << r.describe();
        EXPECT_EQ(r.err, "");
    }
}

// The kernel does not deliver a signal that the first process of a PID
// namespace sends itself. There the run ends with the status a shell gives a
// process ended by SIGPIPE (tcptable(1)).
TEST(broken_pipe, as_the_first_process_of_a_pid_namespace_exits_141) {
    TCPTABLE_SKIP(unless_user_namespace());
    TCPTABLE_SKIP(if_emulated(
        "the first process of the namespace is the emulator, whose own "
        "handling of a signal the kernel will not deliver decides"));
    options o;
    unique_fd reader_gone = make_pipe().write;
    o.out = given(reader_gone);
    // Root makes it; another user first needs a user namespace to own it.
    o.wrapper = {"unshare", "--pid", "--fork"};
    if (!is_root()) {
        o.wrapper.insert(o.wrapper.begin() + 1, {"--user", "--map-root-user"});
    }
    result r = run(o);
    EXPECT_TRUE(r.exited_with(128 + SIGPIPE)) << r.describe();
    EXPECT_EQ(r.err, "");
}

}  // namespace
