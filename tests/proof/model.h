/* SPDX-License-Identifier: MIT */
/* The kernel as the proof sees it: each call that the wait makes answers
 * anything the kernel can answer, chosen by the checker. The stubs record
 * what happened, and the properties are checked against that record.
 *
 * Each property is an assertion whose message starts with its name; run
 * groups the checker's results by that name. */
#ifndef TCPTABLE_PROOF_MODEL_H
#define TCPTABLE_PROOF_MODEL_H

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

int nondet_int(void);
long nondet_long(void);
int64_t nondet_int64(void);
unsigned nondet_unsigned(void);
short nondet_short(void);
bool nondet_bool(void);
size_t nondet_size(void);

#define PROPERTY(name, condition) __CPROVER_assert(condition, name)

/* The bound: how many writes a run makes, and how many waits each call
 * of wait_for_room; a harness sets them. Runs past it are not looked at,
 * and the unwinding assertions show that no loop goes on without them. */
#ifndef TP_WRITES
#define TP_WRITES 3
#endif
#ifndef TP_WAITS
#define TP_WAITS 2
#endif
static int tp_writes;
static int tp_waits;

/* A deadline no reading reaches. Deadlines are unsigned: a reading plus a
 * timeout under the longest run fits, and no wider arithmetic is needed. */
#define TP_NONE UINT64_MAX
/* Runs are shorter than this, 146 years, as main.cpp's comment assumes. */
#define TP_LONGEST_RUN (((int64_t)1) << 62)
#define TP_NS_PER_MS 1000000

/* The output, fixed for the run: the harness, not the loop, decides it. */
static int tp_fd = 1;
static bool tp_fstat_fails;
static mode_t tp_mode;
static bool tp_tty;
static int tp_type;
static int tp_domain;

/* The buffer, and how much of it the writes took. */
static const char *tp_base;
static size_t tp_size;
static size_t tp_taken;

static int tp_calls;
/* A write answered 0, or failed with neither EAGAIN nor EINTR: the run
 * must end there. */
static bool tp_over;
static int tp_last_write; /* 0 none, 1 took, 2 took nothing, 3 failed */
static int tp_last_errno;

/* The clock: the last reading, and the first. */
static bool tp_read_yet;
static int64_t tp_first;
static int64_t tp_now;

/* The sleep owed since a write answered EAGAIN. */
static bool tp_owed;
static bool tp_slept;
static bool tp_exempt;
static int tp_ways_refused;
static bool tp_all_refused;

/* A wait that said ready, and a write after it that took nothing. */
static bool tp_last_wait_ready;
static bool tp_ready_refused;
static int tp_last_pause_ms;

/* The send timeout the current call read, at which reading, and what
 * happened since. */
static bool tp_timeout_read;
static int64_t tp_t0;
static uint64_t tp_timeout_ns;
static uint64_t tp_deadline;
static bool tp_took_since_read;
static bool tp_eintr_since_read;
static bool tp_ran_out;

/* What a write that took nothing may be after: a blocking description,
 * and a send timeout spent within that one write. */
static bool tp_reading_before_write;
static int64_t tp_before_write;
static bool tp_pre_valid;
static int64_t tp_pre;
static bool tp_blocking_since_write;
static bool tp_clock_since_blocking;
static uint64_t tp_timeout_after_write;
static bool tp_spent_in_write;

/* The epoll set, once one is made. */
static int tp_epoll_fd = -1;
static bool tp_epoll_open;
static bool tp_deadline_used;

static bool tp_is_socket(void) { return !tp_fstat_fails && S_ISSOCK(tp_mode); }

static bool tp_waited_on(void) {
    return tp_fstat_fails || S_ISSOCK(tp_mode) || S_ISFIFO(tp_mode) ||
           (S_ISCHR(tp_mode) && tp_tty);
}

static void tp_enter(void) {
    PROPERTY("end: nothing is called after a write that ends the run",
             !tp_over);
    tp_calls++;
}

static void tp_any_errno(void) { errno = nondet_int(); }

static int tp_fail(void) {
    int number = nondet_int();
    __CPROVER_assume(number > 0 && number < 4096);
    errno = number;
    return -1;
}

int64_t tp_now_ns(void) {
    tp_enter();
    int64_t reading = nondet_int64();
    __CPROVER_assume(reading >= 0 && reading < INT64_MAX);
    if (tp_read_yet) {
        __CPROVER_assume(reading >= tp_now);
        __CPROVER_assume(reading - tp_first < TP_LONGEST_RUN);
    } else {
        tp_read_yet = true;
        tp_first = reading;
    }
    tp_now = reading;
    tp_any_errno();
    if (tp_timeout_read && !tp_took_since_read && !tp_eintr_since_read &&
        (uint64_t)reading >= tp_deadline) {
        tp_ran_out = true;
    }
    if (tp_timeout_read && !tp_deadline_used &&
        (uint64_t)reading >= tp_deadline) {
        /* The call ends here at its short count, once. */
        tp_exempt = tp_owed;
    }
    tp_reading_before_write = true;
    tp_before_write = reading;
    if (tp_blocking_since_write && tp_pre_valid &&
        tp_timeout_after_write > 0 &&
        (uint64_t)(reading - tp_pre) >= tp_timeout_after_write) {
        tp_spent_in_write = true;
    }
    tp_clock_since_blocking = true;
    return reading;
}

/* How long a call that sleeps may sleep: not past the call's timeout. A
 * macro, as the checker takes only a literal for an assertion's name. */
#define TP_CHECK_LIMIT(bound, ms)                                           \
    do {                                                                    \
        if (tp_timeout_read && tp_deadline != TP_NONE) {                    \
            PROPERTY("timeout: nothing sleeps once the call's timeout is "  \
                     "spent",                                               \
                     (uint64_t)tp_now < tp_deadline);                       \
            PROPERTY(bound, (uint64_t)(ms) * TP_NS_PER_MS <                 \
                                tp_deadline - (uint64_t)tp_now +            \
                                    TP_NS_PER_MS);                          \
        }                                                                   \
    } while (0)

static void tp_wait(int timeout_ms) {
    tp_waits++;
    __CPROVER_assume(tp_waits <= TP_WAITS);
    PROPERTY("wait-bound: every wait lasts from 1 ms to a second",
             timeout_ms >= 1 && timeout_ms <= 1000);
    TP_CHECK_LIMIT("wait-bound: no wait outlasts the call's timeout",
                   timeout_ms);
    PROPERTY("ready: an output ready that took nothing is paused on, not "
             "waited on",
             !tp_ready_refused);
}

static void tp_waited(int answer) {
    if (answer >= 0 || errno == EINTR) {
        tp_slept = true;
    }
    if (answer < 0 && errno == EINTR) {
        tp_eintr_since_read = true;
        tp_ran_out = false;
        tp_last_pause_ms = 0;
    }
    tp_last_wait_ready = answer > 0;
}

/* A pause of `sec` seconds and `ns` nanoseconds, already checked to be a
 * valid length; small numbers keep the checker's arithmetic narrow. */
static int tp_pause(long sec, long ns) {
    PROPERTY("pause-bound: every pause lasts from 1 ms to 100 ms",
             sec == 0 && ns >= 1000000 && ns <= 100000000 &&
                 (int)ns % 1000000 == 0);
    int ms = sec == 0 && ns <= 100000000 ? (int)ns / 1000000 : 1000;
    PROPERTY("pause-bound: each pause at most doubles the last",
             ms <= 1 || ms <= 2 * tp_last_pause_ms);
    TP_CHECK_LIMIT("pause-bound: no pause outlasts the call's timeout",
                   ms);
    tp_ready_refused = false;
    return ms;
}

static void tp_paused(bool slept, bool interrupted, int ms) {
    if ((slept && ms > 0) || interrupted) {
        tp_slept = true;
        tp_ways_refused = 0;
    }
    if (interrupted) {
        tp_eintr_since_read = true;
        tp_ran_out = false;
    }
    tp_last_pause_ms = ms;
}

/* Each harness looks at the loop's state here, at the loop's head. */
static void tp_at_write(void);

ssize_t write(int fd, const void *buf, size_t count) {
    tp_enter();
    /* What led to this write is checked even of the one past the bound. */
    tp_at_write();
    PROPERTY("rest: each write is offered the rest of the buffer",
             fd == tp_fd && (const char *)buf == tp_base + tp_taken &&
                 count == tp_size - tp_taken);
    if (tp_owed) {
        PROPERTY("sleep: a call that sleeps comes between a write that took "
                 "nothing and the next",
                 tp_slept || tp_exempt || tp_all_refused);
        if (!tp_slept && !tp_all_refused) {
            tp_deadline_used = true;
        }
    }
    tp_writes++;
    __CPROVER_assume(tp_writes <= TP_WRITES);
    tp_pre_valid = tp_reading_before_write;
    tp_pre = tp_before_write;
    tp_reading_before_write = false;
    tp_blocking_since_write = false;
    tp_timeout_after_write = 0;
    tp_spent_in_write = false;
    tp_owed = false;
    tp_slept = false;
    tp_exempt = false;
    tp_ways_refused = 0;
    tp_all_refused = false;
    bool after_ready = tp_last_wait_ready;
    tp_last_wait_ready = false;
    tp_ready_refused = false;
    ssize_t n = nondet_long();
    __CPROVER_assume(n >= -1 && n <= (ssize_t)count);
    if (n > 0) {
        tp_taken += (size_t)n;
        tp_last_write = 1;
        tp_took_since_read = true;
        tp_ran_out = false;
        tp_last_pause_ms = 0;
        tp_any_errno();
        return n;
    }
    if (n == 0) {
        tp_last_write = 2;
        tp_over = true;
        tp_any_errno();
        return 0;
    }
    tp_last_write = 3;
    tp_fail();
    tp_last_errno = errno;
    if (errno == EAGAIN) {
        tp_owed = true;
        tp_ready_refused = after_ready;
    } else if (errno == EINTR) {
        tp_eintr_since_read = true;
        tp_ran_out = false;
        tp_last_pause_ms = 0;
    } else {
        tp_over = true;
    }
    return -1;
}

int fcntl(int fd, int command, ...) {
    tp_enter();
    PROPERTY("calls: each call names the output", fd == tp_fd);
    if (nondet_bool()) {
        return tp_fail();
    }
    int flags = nondet_int();
    __CPROVER_assume(flags >= 0);
    tp_any_errno();
    if (command == F_GETFL && (flags & O_NONBLOCK) == 0) {
        tp_blocking_since_write = true;
        tp_clock_since_blocking = false;
    }
    return flags;
}

int fstat(int fd, struct stat *status) {
    tp_enter();
    PROPERTY("calls: each call names the output", fd == tp_fd);
    if (tp_fstat_fails) {
        return tp_fail();
    }
    status->st_mode = tp_mode;
    tp_any_errno();
    return 0;
}

int isatty(int fd) {
    tp_enter();
    PROPERTY("calls: each call names the output", fd == tp_fd);
    tp_any_errno();
    return tp_tty ? 1 : 0;
}

/* Whether the timeout being asked is a call's own, asked just after the
 * clock, or the one a blocking write's EAGAIN is measured against. */
static bool tp_asking_own;
static bool tp_timeout_given;
static long tp_given_sec;
static long tp_given_usec;

/* What main.cpp made of the timeout the stub gave. Its value is taken as
 * main.cpp computes it: two products of the same numbers, one here and
 * one there, are more than the checker's solver can tell equal. */
static int64_t tp_timeout_returned(int64_t ns) {
    PROPERTY("timeout: no timeout, or none that could be read, is none",
             (ns == 0) == (!tp_timeout_given ||
                           (tp_given_sec == 0 && tp_given_usec == 0)));
    PROPERTY("timeout: a timeout is never negative, nor past 2^62 ns",
             ns >= 0 && ns <= TP_LONGEST_RUN);
    PROPERTY("state: only a socket's send timeout is asked", tp_is_socket());
    if (!tp_asking_own) {
        tp_timeout_after_write = (uint64_t)ns;
        return ns;
    }
    PROPERTY("timeout: a call's timeout is asked after the clock", tp_read_yet);
    tp_timeout_read = true;
    tp_t0 = tp_now;
    tp_timeout_ns = (uint64_t)ns;
    tp_deadline = ns == 0 ? TP_NONE : (uint64_t)tp_now + (uint64_t)ns;
    tp_took_since_read = false;
    tp_eintr_since_read = false;
    tp_ran_out = false;
    tp_deadline_used = false;
    return ns;
}
#define TP_RETURN_send_timeout_ns(value) tp_timeout_returned(value)

int getsockopt(int fd, int level, int name, void *restrict value,
               socklen_t *restrict length) {
    tp_enter();
    PROPERTY("calls: each call names the output", fd == tp_fd);
    if (level == SOL_SOCKET && name == SO_SNDTIMEO) {
        tp_asking_own = !(tp_blocking_since_write && !tp_clock_since_blocking);
        tp_timeout_given = false;
    }
    if (nondet_bool()) {
        return tp_fail();
    }
    if (level == SOL_SOCKET && name == SO_TYPE) {
        PROPERTY("calls: getsockopt is given room for its answer",
                 *length >= sizeof(int));
        *(int *)value = tp_type;
    } else if (level == SOL_SOCKET && name == SO_DOMAIN) {
        PROPERTY("calls: getsockopt is given room for its answer",
                 *length >= sizeof(int));
        *(int *)value = tp_domain;
    } else if (level == SOL_SOCKET && name == SO_SNDTIMEO) {
        PROPERTY("calls: getsockopt is given room for its answer",
                 *length >= sizeof(struct timeval));
        /* Any timeout the kernel keeps: up to LONG_MAX ticks, at as few
         * as 100 ticks a second. */
        struct timeval timeout;
        timeout.tv_sec = nondet_long();
        timeout.tv_usec = nondet_long();
        __CPROVER_assume(timeout.tv_sec >= 0 &&
                         timeout.tv_sec <= LONG_MAX / 100);
        __CPROVER_assume(timeout.tv_usec >= 0 && timeout.tv_usec <= 999999);
        *(struct timeval *)value = timeout;
        tp_timeout_given = true;
        tp_given_sec = timeout.tv_sec;
        tp_given_usec = timeout.tv_usec;
    } else {
        PROPERTY("calls: getsockopt asks only the type, domain and send "
                 "timeout",
                 false);
    }
    tp_any_errno();
    return 0;
}

int epoll_create1(int flags) {
    tp_enter();
    if (nondet_bool()) {
        return tp_fail();
    }
    int fd = nondet_int();
    __CPROVER_assume(fd >= 0 && fd != tp_fd && fd < INT_MAX);
    PROPERTY("calls: one epoll set is made at most", !tp_epoll_open);
    tp_epoll_fd = fd;
    tp_epoll_open = true;
    tp_any_errno();
    return fd;
}

int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) {
    tp_enter();
    PROPERTY("calls: the epoll set made is the one given the output",
             epfd == tp_epoll_fd && fd == tp_fd && op == EPOLL_CTL_ADD &&
                 (event->events & EPOLLOUT) != 0);
    if (nondet_bool()) {
        return tp_fail();
    }
    tp_any_errno();
    return 0;
}

// A wait's answer as the kernel may give it: failed, ran out, or ready
// with the one descriptor it watches.
static int tp_wait_answer(void) {
    int answer = nondet_int();
    __CPROVER_assume(answer >= -1 && answer <= 1);
    if (answer < 0) {
        tp_fail();
    } else {
        tp_any_errno();
    }
    return answer;
}

int epoll_wait(int epfd, struct epoll_event *events, int most, int timeout) {
    tp_enter();
    PROPERTY("calls: the epoll set waited on is the one made",
             epfd == tp_epoll_fd && epfd >= 0 && most >= 1);
    tp_wait(timeout);
    int answer = tp_wait_answer();
    if (answer > 0) {
        events[0].events = nondet_unsigned();
    }
    tp_waited(answer);
    return answer;
}

int poll(struct pollfd *fds, nfds_t count, int timeout) {
    tp_enter();
    PROPERTY("calls: poll waits for room on the output",
             count == 1 && fds[0].fd == tp_fd &&
                 (fds[0].events & POLLOUT) != 0);
    tp_wait(timeout);
    int answer = tp_wait_answer();
    if (answer >= 0) {
        fds[0].revents = nondet_short();
    }
    tp_waited(answer);
    return answer;
}

ssize_t send(int fd, const void *buf, size_t count, int flags) {
    tp_enter();
    PROPERTY("calls: a send asks the output and takes nothing",
             fd == tp_fd && count == 0 && (flags & MSG_DONTWAIT) != 0 &&
                 (flags & MSG_NOSIGNAL) != 0);
    (void)buf;
    if (nondet_bool()) {
        return tp_fail();
    }
    tp_any_errno();
    return 0;
}

/* Empties the set as far as the pause's check looks. */
int sigemptyset(sigset_t *set) {
    set->__val[0] = 0;
    set->__val[1] = 0;
    return 0;
}

static int tp_timespec_ms(const struct timespec *t) {
    PROPERTY("pause-bound: each pause's length is a valid one",
             t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec < 1000000000);
    return tp_pause(t->tv_sec, t->tv_nsec);
}

int sigtimedwait(const sigset_t *restrict set, siginfo_t *restrict info,
                 const struct timespec *restrict timeout) {
    tp_enter();
    PROPERTY("calls: the pause waits for no signal",
             set->__val[0] == 0 && set->__val[1] == 0);
    (void)info;
    int ms = tp_timespec_ms(timeout);
    tp_fail();
    tp_paused(errno == EAGAIN, errno == EINTR, ms);
    if (errno != EAGAIN && errno != EINTR) {
        tp_ways_refused = 1;
    }
    return -1;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *length,
                    struct timespec *rest) {
    tp_enter();
    PROPERTY("calls: the pause sleeps on the monotonic clock for a length",
             clock == CLOCK_MONOTONIC && flags == 0);
    (void)rest;
    int ms = tp_timespec_ms(length);
    int answer = nondet_int();
    __CPROVER_assume(answer >= 0 && answer < 4096);
    tp_any_errno();
    tp_paused(answer == 0, answer == EINTR, ms);
    if (answer != 0 && answer != EINTR && tp_ways_refused == 1) {
        tp_ways_refused = 2;
    }
    return answer;
}

int select(int count, fd_set *restrict read, fd_set *restrict write_set,
           fd_set *restrict error, struct timeval *restrict span) {
    tp_enter();
    PROPERTY("calls: the pause by select watches nothing",
             count == 0 && read == NULL && write_set == NULL && error == NULL);
    PROPERTY("pause-bound: each pause's length is a valid one",
             span->tv_sec >= 0 && span->tv_usec >= 0 &&
                 span->tv_usec < 1000000);
    int ms = tp_pause(span->tv_sec, span->tv_usec >= 0 && span->tv_usec < 1000000
                                        ? span->tv_usec * 1000
                                        : -1);
    int answer = nondet_int();
    __CPROVER_assume(answer >= -1 && answer <= 0);
    if (answer < 0) {
        tp_fail();
    } else {
        tp_any_errno();
    }
    tp_paused(answer == 0, answer < 0 && errno == EINTR, ms);
    if (answer < 0 && errno != EINTR && tp_ways_refused == 2) {
        tp_all_refused = true;
    }
    return answer;
}

int close(int fd) {
    /* Closing is no answer the run ends on, so it may follow the end. */
    tp_calls++;
    PROPERTY("calls: only the epoll set made is closed, once",
             fd == tp_epoll_fd && fd >= 0 && tp_epoll_open);
    tp_epoll_open = false;
    tp_any_errno();
    return 0;
}

/* The descriptor class of main.cpp, which is outside the proven section:
 * it owns one descriptor, closed when it is destroyed or reset. */
typedef struct {
    int fd;
} descriptor;

static descriptor descriptor_make(int fd) {
    descriptor d;
    d.fd = fd;
    return d;
}

static int descriptor_get(descriptor *d) { return d->fd; }

static int descriptor_release(descriptor *d) {
    int fd = d->fd;
    d->fd = -1;
    return fd;
}

static void descriptor_reset(descriptor *d, int fd) {
    if (d->fd >= 0) {
        close(d->fd);
    }
    d->fd = fd;
}

static void descriptor__destroy(descriptor *d) {
    if (d->fd >= 0) {
        close(d->fd);
    }
}

/* Chooses the output and the buffer. */
static char tp_buffer[4];

static void tp_choose_output(void) {
    tp_fstat_fails = nondet_bool();
    tp_mode = nondet_unsigned();
    tp_tty = nondet_bool();
    tp_type = nondet_int();
    tp_domain = nondet_int();
    tp_size = nondet_size();
    __CPROVER_assume(tp_size <= sizeof tp_buffer);
    tp_base = tp_buffer;
}

#endif
