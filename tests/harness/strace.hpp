// SPDX-License-Identifier: MIT
// strace put before the program: the one way the tests trace its system calls
// and put faults into them. It also reads back what the program did. The top
// layer of the harness: it runs the program through process.hpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace tcptable_test {

// What the program's system calls do. A C library makes one of several calls
// for each, as it chooses. The size of an open file, say, is had by fstat,
// newfstatat, fstatat64 or statx. strace.cpp holds the one list of which calls
// stand for what. So a test names what is done, never the call one C library
// happens to make for it.
enum class call {
    open,
    size,  // of an open descriptor
    read,
    map,
    remap,
    unmap,
    heap,  // grown or shrunk
    close,
    write,
    wait,   // for a descriptor
    watch,  // a descriptor, set up for the waits
    pause,  // on the clock, between waits
    signal_action,
    alternate_stack,
    exit,
};

// One system call as strace's log records it.
struct traced_call {
    // The process that made it where strace followed several; 0 where it
    // followed the program alone.
    pid_t process = 0;
    std::string name;       // strace's name of the call made
    std::string arguments;  // as strace writes them, inside the parentheses
    std::string result;     // what it returned: "3", "0x7f5e2000", "-1", "?"
    std::string error;      // where it failed, the error's name: "EAGAIN"
    bool injected = false;  // answered by strace, not by the kernel

    // Whether it does `what`, with arguments that begin with `prefix`.
    bool does(call what, std::string_view prefix = {}) const;
    // Whether it names the table by its path, the program's own way.
    bool names_table() const;
};
// As strace wrote it, for failure messages.
std::ostream& operator<<(std::ostream& os, const traced_call& c);

// What strace's log says the program did: each call it records, in order. A
// call interrupted by another process's is joined to its resumption. What is
// not a call, such as a process's end, is left out. Read again while the
// program runs, it is what strace has written so far.
class trace {
public:
    explicit trace(const std::string& log);

    const std::vector<traced_call>& calls() const { return calls_; }
    // How many calls do `what` with arguments that begin with `prefix`.
    std::size_t count(call what, std::string_view prefix = {}) const;
    // Where the first such call is, from `from` on; calls().size() if none.
    std::size_t find(call what, std::string_view prefix = {},
                     std::size_t from = 0) const;
    // Where the program's first open of the table is; calls().size() if
    // it was never opened.
    std::size_t table_open() const;
    // The log as strace wrote it, for failure messages.
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::vector<traced_call> calls_;
};

// Which of the program's uses of a call a fault goes into, as strace counts
// them, from 1. It counts among every use of that call. Where a path is named,
// it counts among the uses that name that file, by its path or by a descriptor
// open on it. `made` is the call the program was seen to make for it. Where it
// is empty, each of the calls that stand for it is counted on its own.
struct uses {
    int first = 1;
    int last = 0;  // 0: every use from `first` on
    std::string path{};
    std::string made{};
};
inline uses nth_use(int n) {
    return {n, n, {}, {}};
}
inline uses uses_naming(std::string path) {
    return {1, 0, std::move(path), {}};
}
// The program's own use of the table for `what`, or the use of the same call
// `later` uses after it. The uses are its open, the size of its descriptor and
// its first read. They also include the first mapping made once it is open,
// which is where a room for the table comes from. A dynamic loader or a
// sanitizer's runtime makes calls of the same kinds before the program's own.
// So a first run under strace finds where they fall, and which call the C
// library makes for each.
uses table_use(call what, int later = 0);

struct fault {
    call what;
    // What the call does instead, in strace's words: error=EIO, retval=0,
    // delay_enter=100ms, poke_exit=@arg3=...
    std::string answer;
    uses which;
};

// Each member has an initializer of its own, so that a designated
// initializer may leave any out without a warning.
struct tracing {
    // Where strace writes what it saw; nowhere unless set.
    std::string log = "/dev/null";
    // The calls it writes there; every call when empty, but where it
    // writes nowhere: then only the calls that faults go into.
    std::vector<call> traced{};
    // The program's children and threads too.
    bool follow_forks = false;
    std::vector<fault> faults{};
};

// The strace command line that does it, for `options::wrapper`, with signals
// left out of the log. Signals would come between its calls. A fault aimed by
// order beside one aimed by path is an error. strace then sees only the uses
// that name a path, and would count the other's among those.
std::vector<std::string> strace(const tracing& t);

// Waits until `p`, or `in`, a process of its, sleeps in a call that does
// `what`. It reads the call that the kernel shows a process blocked in or held
// in by strace. Under an emulator, that is the emulator's call. Fails the test
// at once where `p` ends first or `in` is not there within a minute.
void wait_until_blocked_in(const process& p, call what, pid_t in = -1);
// The same, for a call that does any of `what`.
void wait_until_blocked_in(const process& p, const std::vector<call>& what,
                           pid_t in = -1);
// The program that strace, run as `p`, traces: the child of strace's that runs
// it, once it does. strace may try out the kernel first with children of its
// own.
pid_t traced_program(const process& p);

}  // namespace tcptable_test
