// SPDX-License-Identifier: MIT
// The outputs that the wait tests hand the program, each made anew, and
// the tables they have it copy.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "files.hpp"
#include "skips.hpp"

namespace tcptable_test {

// A table of at least `size` bytes, in the kernel's form.
std::string table_of(std::size_t size);

// A pseudo-terminal in raw mode, so that what is written to either side
// passes to the other unchanged.
struct terminal {
    unique_fd master;
    unique_fd slave;
};
terminal make_terminal();
// A terminal as an output and its reader: what is written to the slave is
// read from the master.
channel make_terminal_channel();

// Two netlink sockets, `write` sending to `read` alone, which holds so
// little that a few messages fill it. Returns why not where the kernel
// refuses this user them.
reason_to_skip make_netlink_pair(channel& ends);

// In a network namespace's holder: a TCP connection over its loopback,
// the end that accepted and then the end that connected. The buffer for
// what the connecting end sends, and where given the one for what the
// accepted end receives, are made small before it connects.
std::vector<int> connected_over_loopback(int send_buffer,
                                         int receive_buffer = 0);

}  // namespace tcptable_test
