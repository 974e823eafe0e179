// SPDX-License-Identifier: MIT
/* Runs commands side by side in interleaved rounds and prints, for each,
 * the median CPU time (user + system, as the kernel accounts it to the
 * reaped child) and the median peak resident memory.
 *
 *   measure ROUNDS NAME CMD... [-- NAME CMD...]...
 *
 * Each command's standard output goes to /dev/null. Output: one line per
 * command, "NAME MEDIAN_US MAXRSS_KIB". */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

struct command {
    char* name;
    char** argv;
    double* cpu_us;
    long* rss_kib;
};

static int compare_double(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static int compare_long(const void* a, const void* b) {
    long x = *(const long*)a, y = *(const long*)b;
    return (x > y) - (x < y);
}

static void run(struct command* c, int round) {
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(1);
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execvp(c->argv[0], c->argv);
        perror(c->argv[0]);
        _exit(127);
    }
    int status;
    struct rusage u;
    if (wait4(pid, &status, 0, &u) != pid) {
        perror("wait4");
        exit(1);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed (status %d)\n", c->name, status);
        exit(1);
    }
    c->cpu_us[round] = (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
                       (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    c->rss_kib[round] = u.ru_maxrss;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr,
                "usage: measure ROUNDS NAME CMD... [-- NAME CMD...]...\n");
        return 2;
    }
    int rounds = atoi(argv[1]);
    struct command commands[16];
    int count = 0;
    for (int i = 2; i < argc && count < 16;) {
        struct command* c = &commands[count++];
        c->name = argv[i++];
        c->argv = &argv[i];
        while (i < argc && strcmp(argv[i], "--") != 0)
            i++;
        if (i < argc)
            argv[i++] = NULL;
        c->cpu_us = calloc((size_t)rounds, sizeof *c->cpu_us);
        c->rss_kib = calloc((size_t)rounds, sizeof *c->rss_kib);
    }
    /* One warm-up run each, then rounds in which the order rotates, so that
     * no command always follows the same one. */
    for (int k = 0; k < count; k++)
        run(&commands[k], 0);
    for (int r = 0; r < rounds; r++)
        for (int k = 0; k < count; k++)
            run(&commands[(k + r) % count], r);
    for (int k = 0; k < count; k++) {
        struct command* c = &commands[k];
        qsort(c->cpu_us, (size_t)rounds, sizeof *c->cpu_us, compare_double);
        qsort(c->rss_kib, (size_t)rounds, sizeof *c->rss_kib, compare_long);
        printf("%s %.1f %ld\n", c->name, c->cpu_us[rounds / 2],
               c->rss_kib[rounds / 2]);
    }
    return 0;
}
