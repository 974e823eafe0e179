/* SPDX-License-Identifier: MIT */
/* The loop from any state it can be in, for the properties of each wait:
 * together with the whole run's check that every state at a write or a
 * wait is such a state, they hold however many waits a run makes. */
#include "model.h"

#define TP_ENTER_wait_for_room(fd, out, call) tp_at_wait(out, call)
#define TP_LOOP_wait_for_room(fd, out, call) tp_at_loop(out, call, now)
#define TP_START_output tp_any_output
#define TP_START_blocking_call tp_any_call
struct output;
struct blocking_call;
static void tp_at_wait(struct output *out, struct blocking_call *call);
static void tp_at_loop(struct output *out, struct blocking_call *call,
                       int64_t now);
static struct output tp_any_output(void);
static struct blocking_call tp_any_call(void);

#include "wait.c"

#include "state.h"

uint64_t nondet_uint64(void);
output nondet_output(void);
blocking_call nondet_call(void);

static output tp_any_output(void) {
    output out = nondet_output();
    __CPROVER_assume(tp_output_ok(&out, false));
    return out;
}

static blocking_call tp_any_call(void) {
    blocking_call call = nondet_call();
    __CPROVER_assume(tp_call_ok(&call, false));
    return call;
}

/* The record as a run of any length may have left it. */
static void tp_any_record(void) {
    tp_read_yet = true;
    tp_first = nondet_int64();
    tp_now = nondet_int64();
    __CPROVER_assume(tp_first >= 0 && tp_now >= tp_first &&
                     tp_now < INT64_MAX &&
                     tp_now - tp_first < TP_LONGEST_RUN);
    tp_timeout_read = tp_is_socket() && nondet_bool();
    if (tp_timeout_read) {
        tp_t0 = nondet_int64();
        __CPROVER_assume(tp_t0 >= tp_first && tp_t0 <= tp_now);
        /* As main.cpp made it of a timeout the kernel keeps: at most
         * 2^62 ns, which every run is shorter than. */
        tp_timeout_ns = nondet_uint64();
        __CPROVER_assume(tp_timeout_ns <= (uint64_t)TP_LONGEST_RUN);
        tp_deadline =
            tp_timeout_ns == 0 ? TP_NONE : (uint64_t)tp_t0 + tp_timeout_ns;
        tp_took_since_read = nondet_bool();
        tp_eintr_since_read = nondet_bool();
        tp_ran_out = !tp_took_since_read && !tp_eintr_since_read &&
                     (uint64_t)tp_now >= tp_deadline;
        tp_deadline_used = nondet_bool();
    }
    tp_epoll_fd = nondet_int();
    tp_epoll_open = nondet_bool();
    __CPROVER_assume(tp_epoll_fd >= -1 && tp_epoll_fd != tp_fd &&
                     (!tp_epoll_open || tp_epoll_fd >= 0));
    /* Doubling is the whole run's to check; here any pause came last. */
    tp_last_pause_ms = 100;
    tp_last_wait_ready = nondet_bool();
}

int main(void) {
    tp_choose_output();
    tp_any_record();
    (void)write_all(tp_fd, tp_base, tp_size);
    return 0;
}
