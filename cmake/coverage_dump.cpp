// SPDX-License-Identifier: MIT
// Linked into the coverage build only (TCPTABLE_COVERAGE): every failure
// ends by _exit, and a broken pipe by a signal the program raises, both of
// which skip the exit handlers that write the run's counts. The linker
// sends the program's calls of _exit and raise here (--wrap), where the
// counts are written first.

// The names are the ones the linker and the coverage runtime use.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {

void __gcov_dump();
void __gcov_reset();
[[noreturn]] void __real__exit(int status);
int __real_raise(int signal);

[[noreturn]] void __wrap__exit(int status) {
    __gcov_dump();
    __real__exit(status);
}

int __wrap_raise(int signal) {
    __gcov_dump();
    // Where the signal does not end the run (the kernel does not deliver
    // one that the first process of a PID namespace sends itself), what
    // follows is counted from nothing and written at the end, added to
    // what is written now.
    __gcov_reset();
    return __real_raise(signal);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
