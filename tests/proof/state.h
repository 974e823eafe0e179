/* SPDX-License-Identifier: MIT */
/* What the loop's state is at each wait and at each write, relative to
 * the record the stubs keep. The whole run checks it holds in every run
 * up to its bound; the run from any state assumes it once and checks that
 * it holds again, which makes it hold however long a run is. */
#ifndef TCPTABLE_PROOF_STATE_H
#define TCPTABLE_PROOF_STATE_H

static output *tp_out;
static blocking_call *tp_call;

/* The deadline main.cpp must have made of the timeout the stubs gave. */
static int64_t tp_program_deadline(void) {
    if (tp_timeout_ns == 0) {
        return INT64_MAX;
    }
    uint64_t deadline = (uint64_t)tp_t0 + tp_timeout_ns;
    return deadline > INT64_MAX ? INT64_MAX : (int64_t)deadline;
}

static bool tp_output_ok(const output *out, bool at_wait) {
    bool kind;
    if (out->kind == output_kind__not_looked_at) {
        kind = !at_wait && !out->watcher_tried;
    } else if (out->kind == output_kind__untimed) {
        kind = tp_waited_on() && !tp_is_socket();
    } else if (out->kind == output_kind__socket ||
               out->kind == output_kind__stream_socket ||
               out->kind == output_kind__unix_stream_socket) {
        kind = tp_is_socket();
    } else {
        kind = false;
    }
    bool watcher = (out->watcher_tried || out->watcher.fd == -1) &&
                   (out->watcher.fd == -1 || out->watcher.fd == tp_epoll_fd) &&
                   tp_epoll_open == (out->watcher.fd >= 0);
    return kind && watcher;
}

static bool tp_call_ok(const blocking_call *call, bool at_wait) {
    bool pause = call->pause_ms >= 1 && call->pause_ms <= 100;
    bool deadline =
        !call->timed ||
        (tp_is_socket()
             ? tp_timeout_read && !tp_eintr_since_read && !tp_deadline_used &&
                   (call->took_something || !tp_took_since_read) &&
                   call->deadline_ns == tp_program_deadline()
             : call->deadline_ns == INT64_MAX);
    bool ready = at_wait ? !tp_ready_refused || call->ready_but_refused
                         : !tp_last_wait_ready || call->ready_but_refused;
    return pause && deadline && ready;
}

static void tp_at_wait(output *out, blocking_call *call) {
    tp_out = out;
    tp_call = call;
    /* The bound on waits is for each call of wait_for_room. */
    tp_waits = 0;
    PROPERTY("state: the loop's state at each wait is one the run from any "
             "state starts from",
             tp_output_ok(out, true) && tp_call_ok(call, true));
}

static void tp_at_loop(output *out, blocking_call *call, int64_t now) {
    PROPERTY("state: each wait in the loop is one a call of wait_for_room "
             "may begin with",
             tp_output_ok(out, true) && tp_call_ok(call, true) &&
                 call->timed && now == tp_now && now < call->deadline_ns);
}

static void tp_at_write(void) {
    if (tp_out) {
        PROPERTY("state: the loop's state at each write is one the run from "
                 "any state starts from",
                 tp_output_ok(tp_out, false) && tp_call_ok(tp_call, false));
    }
}

#endif
