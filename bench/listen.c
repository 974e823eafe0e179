// SPDX-License-Identifier: MIT
/* Fills the current network namespace with N listening TCP sockets, a
 * known and stable table, and holds them until it is told to stop.
 *
 *   listen N
 *
 * Brings the loopback device up, spreads the sockets over processes of at
 * most PER_PROCESS descriptors each and over the addresses 127.0.0.1,
 * 127.0.0.2, ... (one port range each), prints "ready" once all listen,
 * and ends, with all of them, when its standard input closes. Meant to run
 * in a namespace of its own (unshare -n): it binds whatever it likes. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#define PER_PROCESS 18000
#define FIRST_PORT 1024
#define PORTS (65536 - FIRST_PORT)

static void die(const char* what) {
    perror(what);
    _exit(1);
}

static void loopback_up(void) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    strcpy(r.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &r) != 0)
        die("lo");
    r.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &r) != 0)
        die("lo up");
    close(s);
}

static void listen_on(long index) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)(FIRST_PORT + index % PORTS));
    a.sin_addr.s_addr = htonl((127u << 24) + 1 + (unsigned)(index / PORTS));
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        die("socket");
    if (bind(s, (struct sockaddr*)&a, sizeof a) != 0)
        die("bind");
    if (listen(s, 1) != 0)
        die("listen");
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: listen N\n");
        return 2;
    }
    long n = atol(argv[1]);
    loopback_up();
    int ready[2];
    if (pipe(ready) != 0)
        die("pipe");
    long processes = 0;
    for (long first = 0; first < n; first += PER_PROCESS, processes++) {
        pid_t pid = fork();
        if (pid < 0)
            die("fork");
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            struct rlimit files = {PER_PROCESS + 16, PER_PROCESS + 16};
            setrlimit(RLIMIT_NOFILE, &files);
            long last = first + PER_PROCESS < n ? first + PER_PROCESS : n;
            for (long i = first; i < last; i++)
                listen_on(i);
            if (write(ready[1], "r", 1) != 1)
                die("ready");
            for (;;)
                pause();
        }
    }
    for (long i = 0; i < processes; i++) {
        char c;
        if (read(ready[0], &c, 1) != 1)
            die("a listener failed");
    }
    printf("ready\n");
    fflush(stdout);
    /* The listeners end with this process: each was told to at its start. */
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
