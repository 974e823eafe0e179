// SPDX-License-Identifier: MIT
#include "strace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tcptable_test {

// Which calls stand for what the program does. Each is every call that some C
// library makes for it, by strace's name and, where this machine has it, its
// number here. strace takes any name it knows, so a fault aimed at a call the
// program never makes would change nothing. Its test would then pass on a run
// that met no fault at all. So every call a test means is named here, and
// strace is given all of them.
namespace {

struct system_call {
    const char* name;
    long number;  // this machine's, or -1 where it has no such call
};

#define TCPTABLE_CALL(name) \
    system_call {           \
#name, SYS_##name   \
    }
constexpr system_call no_such_call(const char* name) {
    return {name, -1};
}

struct calls_for {
    call what;
    // Read through the search, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    std::vector<system_call> calls;
};

const calls_for calls_by_what[] = {
    {call::open,
     {TCPTABLE_CALL(openat),
#ifdef SYS_open
      TCPTABLE_CALL(open)
#else
      no_such_call("open")
#endif
     }},
    {call::size,
     {TCPTABLE_CALL(fstat),
#ifdef SYS_newfstatat
      TCPTABLE_CALL(newfstatat),
#else
      no_such_call("newfstatat"),
#endif
#ifdef SYS_fstatat64
      TCPTABLE_CALL(fstatat64), TCPTABLE_CALL(fstat64),
#else
      no_such_call("fstatat64"), no_such_call("fstat64"),
#endif
      TCPTABLE_CALL(statx)}},
    {call::read, {TCPTABLE_CALL(read)}},
    {call::map,
     {TCPTABLE_CALL(mmap),
#ifdef SYS_mmap2
      TCPTABLE_CALL(mmap2)
#else
      no_such_call("mmap2")
#endif
     }},
    {call::remap, {TCPTABLE_CALL(mremap)}},
    {call::unmap, {TCPTABLE_CALL(munmap)}},
    {call::heap, {TCPTABLE_CALL(brk)}},
    {call::close, {TCPTABLE_CALL(close)}},
    {call::write, {TCPTABLE_CALL(write)}},
    {call::wait,
     {
#ifdef SYS_poll
         TCPTABLE_CALL(poll),
#else
         no_such_call("poll"),
#endif
         TCPTABLE_CALL(ppoll),
#ifdef SYS_ppoll_time64
         TCPTABLE_CALL(ppoll_time64),
#else
         no_such_call("ppoll_time64"),
#endif
#ifdef SYS_epoll_wait
         TCPTABLE_CALL(epoll_wait),
#else
         no_such_call("epoll_wait"),
#endif
         TCPTABLE_CALL(epoll_pwait),
#ifdef SYS_epoll_pwait2
         TCPTABLE_CALL(epoll_pwait2)
#else
         no_such_call("epoll_pwait2")
#endif
     }},
    {call::watch,
     {TCPTABLE_CALL(epoll_create1),
#ifdef SYS_epoll_create
      TCPTABLE_CALL(epoll_create),
#else
      no_such_call("epoll_create"),
#endif
      TCPTABLE_CALL(epoll_ctl)}},
    {call::pause,
     {TCPTABLE_CALL(clock_nanosleep),
#ifdef SYS_clock_nanosleep_time64
      TCPTABLE_CALL(clock_nanosleep_time64),
#else
      no_such_call("clock_nanosleep_time64"),
#endif
#ifdef SYS_nanosleep
      TCPTABLE_CALL(nanosleep),
#else
      no_such_call("nanosleep"),
#endif
      TCPTABLE_CALL(rt_sigtimedwait),
#ifdef SYS_rt_sigtimedwait_time64
      TCPTABLE_CALL(rt_sigtimedwait_time64),
#else
      no_such_call("rt_sigtimedwait_time64"),
#endif
#ifdef SYS_select
      TCPTABLE_CALL(select),
#else
      no_such_call("select"),
#endif
#ifdef SYS__newselect
      TCPTABLE_CALL(_newselect),
#else
      no_such_call("_newselect"),
#endif
      TCPTABLE_CALL(pselect6),
#ifdef SYS_pselect6_time64
      TCPTABLE_CALL(pselect6_time64)
#else
      no_such_call("pselect6_time64")
#endif
     }},
    {call::signal_action,
     {TCPTABLE_CALL(rt_sigaction),
#ifdef SYS_sigaction
      TCPTABLE_CALL(sigaction)
#else
      no_such_call("sigaction")
#endif
     }},
    {call::alternate_stack, {TCPTABLE_CALL(sigaltstack)}},
    {call::exit, {TCPTABLE_CALL(exit_group), TCPTABLE_CALL(exit)}},
};

#undef TCPTABLE_CALL

const std::vector<system_call>& calls_that_do(call what) {
    const auto* found =
        std::find_if(std::begin(calls_by_what), std::end(calls_by_what),
                     [what](const calls_for& c) { return c.what == what; });
    if (found == std::end(calls_by_what)) {
        throw std::invalid_argument(
            "no calls are listed for what a test names");
    }
    return found->calls;
}

// strace's names for `what`, with commas between, each marked so that
// strace passes over those this machine does not have.
std::string strace_names(call what) {
    std::string names;
    for (const system_call& c : calls_that_do(what)) {
        names.append(names.empty() ? "?" : ",?").append(c.name);
    }
    return names;
}

// This machine's numbers for the calls that do `what`, as the kernel shows
// the call a process sleeps in.
std::vector<long> numbers_of(call what) {
    std::vector<long> numbers;
    for (const system_call& c : calls_that_do(what)) {
        if (c.number >= 0) {
            numbers.push_back(c.number);
        }
    }
    return numbers;
}

}  // namespace

bool traced_call::does(call what, std::string_view prefix) const {
    const std::vector<system_call>& calls = calls_that_do(what);
    return std::any_of(calls.begin(), calls.end(),
                       [&](const system_call& c) { return name == c.name; }) &&
           arguments.starts_with(prefix);
}

bool traced_call::names_table() const {
    return arguments.find("\"/proc/net/tcp\"") != std::string::npos;
}

std::ostream& operator<<(std::ostream& os, const traced_call& c) {
    if (c.process != 0) {
        os << c.process << ' ';
    }
    os << c.name << '(' << c.arguments << ") = " << c.result;
    if (!c.error.empty()) {
        os << ' ' << c.error;
    }
    return os << (c.injected ? " (INJECTED)" : "");
}

namespace {

// The call one line of the log records, whole: "NAME(ARGUMENTS) = RESULT".
// RESULT may go on with an error's name and description, and with strace's
// remarks in parentheses.
traced_call parse_call(pid_t process, std::string_view line) {
    traced_call c;
    c.process = process;
    const std::size_t open = line.find('(');
    // strace pads the arguments out to a column before " = ".
    const std::size_t equals = line.rfind(" = ");
    const std::size_t close = equals == std::string_view::npos
                                  ? std::string_view::npos
                                  : line.find_last_not_of(' ', equals);
    if (open == std::string_view::npos || close == std::string_view::npos ||
        close <= open || line[close] != ')') {
        // Cut short: the program is still in it, or strace was killed.
        c.name = line.substr(0, open);
        if (open != std::string_view::npos) {
            c.arguments = line.substr(open + 1);
        }
        return c;
    }
    c.name = line.substr(0, open);
    c.arguments = line.substr(open + 1, close - open - 1);
    std::string_view rest = line.substr(equals + 3);
    c.injected = rest.find("(INJECTED") != std::string_view::npos;
    const std::size_t space = rest.find(' ');
    c.result = rest.substr(0, space);
    if (space != std::string_view::npos && c.result == "-1" &&
        rest.substr(space + 1).starts_with("E")) {
        rest.remove_prefix(space + 1);
        c.error = rest.substr(0, rest.find(' '));
    }
    return c;
}

}  // namespace

trace::trace(const std::string& log) : text_(read_file(log)) {
    // A call that another process's call came in the middle of, by its
    // process: "NAME(ARGUMENTS <unfinished ...>", later "<... NAME
    // resumed>REST".
    std::map<pid_t, std::string> unfinished;
    for (const std::string& whole : lines(text_)) {
        std::string_view line = whole;
        // Where strace follows several processes, each line begins with
        // the number of the one that made the call.
        pid_t process = 0;
        const std::size_t digits = line.find_first_not_of("0123456789");
        if (digits != 0 && digits != std::string_view::npos &&
            line[digits] == ' ') {
            process = static_cast<pid_t>(
                std::stol(std::string(line.substr(0, digits))));
            line.remove_prefix(line.find_first_not_of(' ', digits));
        }
        if (line.starts_with("+++ ") || line.starts_with("--- ")) {
            continue;
        }
        static constexpr std::string_view cut = " <unfinished ...>";
        if (line.ends_with(cut)) {
            line.remove_suffix(cut.size());
            unfinished[process] = line;
            continue;
        }
        if (line.starts_with("<... ")) {
            const std::size_t resumed = line.find(" resumed>");
            auto begun = unfinished.find(process);
            if (resumed != std::string_view::npos &&
                begun != unfinished.end()) {
                const std::string joined =
                    begun->second +
                    std::string(line.substr(resumed + sizeof " resumed>" - 1));
                unfinished.erase(begun);
                calls_.push_back(parse_call(process, joined));
                continue;
            }
        }
        calls_.push_back(parse_call(process, line));
    }
}

std::size_t trace::count(call what, std::string_view prefix) const {
    return static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(),
        [&](const traced_call& c) { return c.does(what, prefix); }));
}

std::size_t trace::find(call what, std::string_view prefix,
                        std::size_t from) const {
    for (std::size_t i = from; i < calls_.size(); ++i) {
        if (calls_[i].does(what, prefix)) {
            return i;
        }
    }
    return calls_.size();
}

std::size_t trace::table_open() const {
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        if (calls_[i].does(call::open) && calls_[i].names_table()) {
            return i;
        }
    }
    return calls_.size();
}

namespace {

// One use of the table's: the call the program made for it. Also where that use
// falls among the uses of that call, as strace counts them.
struct table_call {
    std::string made;
    int use = 0;
};

struct table_calls {
    table_call open;
    table_call size;  // of its descriptor
    table_call read;  // its first
    // The first once it is open. It is the next use after those before the
    // open, of the call a mapping was seen to be made by, if any was.
    table_call map;
};

const table_calls& table_call_ordinals() {
    static const table_calls found = [] {
        char log[] = "/tmp/tcptable-calls-XXXXXX";
        int fd = mkstemp(log);
        if (fd < 0) {
            fail_setup("mkstemp");
        }
        close(fd);
        options o;
        o.wrapper =
            strace({.log = log,
                    .traced = {call::open, call::size, call::read, call::map}});
        result r = run(o);
        const trace calls(log);
        unlink(log);
        if (!r.exited_with(0)) {
            throw std::runtime_error("the program failed under strace: " +
                                     r.describe());
        }
        table_calls at;
        std::map<std::string, int, std::less<>> uses_of;
        std::string descriptor;
        auto take = [&](table_call& c, const std::string& name) {
            if (c.use == 0) {
                c = {name, uses_of.find(name)->second};
            }
        };
        for (const traced_call& c : calls.calls()) {
            ++uses_of[c.name];
            if (c.does(call::map) && descriptor.empty()) {
                at.map = {c.name, uses_of[c.name] + 1};
            } else if (c.does(call::open) && descriptor.empty() &&
                       c.names_table()) {
                take(at.open, c.name);
                descriptor = c.result;
            } else if (descriptor.empty()) {
                continue;
            } else if (c.does(call::size, descriptor + ", ")) {
                take(at.size, c.name);
            } else if (c.does(call::read, descriptor + ", ")) {
                take(at.read, c.name);
            }
        }
        // With no mapping before the open, the first is the room's.
        if (at.map.use == 0) {
            at.map.use = 1;
        }
        if (at.open.use == 0 || at.size.use == 0 || at.read.use == 0) {
            throw std::runtime_error("the table's calls were not found in:\n" +
                                     calls.text());
        }
        return at;
    }();
    return found;
}

}  // namespace

uses table_use(call what, int later) {
    const table_calls& at = table_call_ordinals();
    const table_call* c = what == call::open   ? &at.open
                          : what == call::size ? &at.size
                          : what == call::read ? &at.read
                          : what == call::map  ? &at.map
                                               : nullptr;
    if (c == nullptr || c->use == 0) {
        throw std::invalid_argument(
            "the program makes no such call of its table");
    }
    return {c->use + later, c->use + later, {}, c->made};
}

std::vector<std::string> strace(const tracing& t) {
    std::vector<std::string> words = {"strace", "-o", t.log, "-e",
                                      "signal=none"};
    // strace's names for the calls that a fault goes into.
    auto faulted = [](const fault& f) {
        return f.which.made.empty() ? strace_names(f.what) : f.which.made;
    };
    std::string traced;
    auto trace_too = [&traced](const std::string& names) {
        traced.append(traced.empty() ? "" : ",").append(names);
    };
    for (call what : t.traced) {
        trace_too(strace_names(what));
    }
    // With nothing to write, strace need stop only at the calls it changes;
    // an emulator makes thousands of others.
    if (traced.empty() && t.log == tracing{}.log) {
        for (const fault& f : t.faults) {
            trace_too(faulted(f));
        }
    }
    if (t.follow_forks) {
        words.emplace_back("-f");
        // Then the kernel stops a process at those calls alone, rather
        // than strace at every call.
        if (!traced.empty()) {
            words.emplace_back("--seccomp-bpf");
        }
    }
    if (!traced.empty()) {
        words.insert(words.end(), {"-e", "trace=" + traced});
    }
    const bool by_path =
        std::any_of(t.faults.begin(), t.faults.end(),
                    [](const fault& f) { return !f.which.path.empty(); });
    std::vector<std::string> paths;
    for (const fault& f : t.faults) {
        const uses& u = f.which;
        if (u.path.empty() == by_path) {
            throw std::invalid_argument(
                "strace: a fault aimed by order beside one aimed by path");
        }
        if (u.first < 1 || (u.last != 0 && u.last < u.first)) {
            throw std::invalid_argument("strace: no such uses of a call");
        }
        if (!u.path.empty() &&
            std::find(paths.begin(), paths.end(), u.path) == paths.end()) {
            paths.push_back(u.path);
            words.insert(words.end(), {"-P", u.path});
        }
        std::string which_uses;
        if (u.first != 1 || u.last != 0) {
            which_uses = ":when=" + std::to_string(u.first);
            if (u.last == 0) {
                which_uses += "+";
            } else if (u.last != u.first) {
                which_uses += ".." + std::to_string(u.last);
            }
        }
        // strace counts the uses of each call it is given on their own.
        std::string inject = "inject=";
        inject.append(faulted(f))
            .append(":")
            .append(f.answer)
            .append(which_uses);
        words.insert(words.end(), {"-e", inject});
    }
    return words;
}

void wait_until_blocked_in(const process& p, call what, pid_t in) {
    wait_until_blocked_in(p, std::vector<call>{what}, in);
}

void wait_until_blocked_in(const process& p, const std::vector<call>& what,
                           pid_t in) {
    std::vector<long> numbers;
    for (call c : what) {
        const std::vector<long> of = numbers_of(c);
        numbers.insert(numbers.end(), of.begin(), of.end());
    }
    const std::string path =
        "/proc/" + std::to_string(in > 0 ? in : p.pid) + "/syscall";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        if (p.ended()) {
            throw std::runtime_error("the program ended before it waited");
        }
        // The call's number and its arguments, or "running".
        unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            fail_setup("open " + path);
        }
        std::string shown = read_all(fd.get(), path);
        char* end = nullptr;
        long number = std::strtol(shown.c_str(), &end, 10);
        if (end != shown.c_str() && std::find(numbers.begin(), numbers.end(),
                                              number) != numbers.end()) {
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(
                "the program never waited; the kernel shows it in " + shown);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

pid_t traced_program(const process& p) {
    const std::string children_path = "/proc/" + std::to_string(p.pid) +
                                      "/task/" + std::to_string(p.pid) +
                                      "/children";
    // The command line of a process that runs the program begins with it.
    const std::string runs_it = std::string(binary) + '\0';
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        if (p.ended()) {
            throw std::runtime_error("strace ended before the program ran");
        }
        unique_fd children(open(children_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (children.get() < 0) {
            fail_setup("open " + children_path);
        }
        std::istringstream pids(read_all(children.get(), children_path));
        for (pid_t child; pids >> child;) {
            const std::string path =
                "/proc/" + std::to_string(child) + "/cmdline";
            // One that has gone meanwhile, before the open or between the
            // open and the read (ESRCH), is not it.
            unique_fd command(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            char shown[PATH_MAX + 1];
            ssize_t n = command.get() < 0
                            ? -1
                            : read(command.get(), shown, sizeof shown);
            if (n > 0 && std::string_view(shown, static_cast<std::size_t>(n))
                             .starts_with(runs_it)) {
                return child;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("strace never ran the program");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace tcptable_test
