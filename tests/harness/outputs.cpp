// SPDX-License-Identifier: MIT
#include "outputs.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tcptable_test {

// Makes table text and the descriptors it can be copied to: a raw pseudo-terminal, a netlink pair
// and a loopback TCP connection. The terminal and netlink makers keep their descriptors in
// unique_fd and report a failed step by fail_setup. The TCP one is meant for a forked child, so it
// returns bare descriptors and reports by child_failed. Table text grows by whole lines and may
// pass the size asked for: size 1 gives one full line, size 0 an empty string.
std::string table_of(std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        text += "  " + std::to_string(i) +
                ": 0100007F:0277 00000000:0000 0A 00000000:00000000\n";
    }
    return text;
}

terminal make_terminal() {
    terminal t;
    t.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // The slave can be opened only after grantpt and unlockpt have succeeded on the master.
    if (t.master.get() < 0 || grantpt(t.master.get()) != 0 ||
        unlockpt(t.master.get()) != 0) {
        fail_setup("posix_openpt");
    }
    t.slave = open_file(ptsname(t.master.get()), O_RDWR | O_NOCTTY);
    termios settings;
    if (tcgetattr(t.slave.get(), &settings) != 0) {
        fail_setup("tcgetattr");
    }
    // Without raw mode the terminal would turn each newline written to the slave into a carriage
    // return and a newline, and a comparison byte by byte would fail.
    cfmakeraw(&settings);
    if (tcsetattr(t.slave.get(), TCSANOW, &settings) != 0) {
        fail_setup("tcsetattr");
    }
    return t;
}

channel make_terminal_channel() {
    terminal t = make_terminal();
    return {std::move(t.master), std::move(t.slave)};
}

reason_to_skip make_netlink_pair(channel& ends) {
    ends.read.reset(
        socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK));
    ends.write.reset(
        socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK));
    if (ends.read.get() < 0 || ends.write.get() < 0) {
        return skip{skip_cause::netlink,
                    std::string("the kernel refuses this user a netlink "
                                "socket: ") +
                        std::strerror(errno)};
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;  // and a port of the kernel's choice
    socklen_t length = sizeof address;
    // Zero is not taken literally: the kernel raises a receive buffer to its own minimum.
    const int least = 0;
    const int plenty = 1 << 20;  // for a message of the whole table
    // The order matters: bind has the port chosen, getsockname reads it back into `address`, and
    // connect needs it there to aim the writer at the reader.
    if (bind(ends.read.get(), reinterpret_cast<sockaddr*>(&address),
             sizeof address) != 0 ||
        getsockname(ends.read.get(), reinterpret_cast<sockaddr*>(&address),
                    &length) != 0 ||
        setsockopt(ends.read.get(), SOL_SOCKET, SO_RCVBUF, &least,
                   sizeof least) != 0 ||
        setsockopt(ends.write.get(), SOL_SOCKET, SO_SNDBUF, &plenty,
                   sizeof plenty) != 0 ||
        connect(ends.write.get(), reinterpret_cast<sockaddr*>(&address),
                sizeof address) != 0) {
        fail_setup("netlink socket");
    }
    return std::nullopt;
}

std::vector<int> connected_over_loopback(int send_buffer, int receive_buffer) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The receive buffer is set on the listener because the accepted socket inherits it. Port 0
    // lets bind pick a free port, which getsockname then puts in `address` for the connect below.
    if (listener < 0 ||
        (receive_buffer > 0 &&
         setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                    sizeof receive_buffer) != 0) ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
            0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) !=
            0) {
        child_failed("listen on the loopback");
    }
    const int connecting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connecting < 0 || setsockopt(connecting, SOL_SOCKET, SO_SNDBUF,
                                     &send_buffer, sizeof send_buffer) != 0) {
        child_failed("set up the connecting end");
    }
    // One thread can do both ends: the kernel completes the connection into the listener's
    // backlog, so this returns before accept4 is called.
    if (connect(connecting, reinterpret_cast<sockaddr*>(&address),
                sizeof address) != 0) {
        child_failed("connect over the loopback");
    }
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
        child_failed("accept");
    }
    close(listener);
    return {accepted, connecting};
}

}  // namespace tcptable_test
