/* SPDX-License-Identifier: MIT */
/* Every run of write_all up to the bound: every output, every buffer of up
 * to four bytes, every answer of every call. */
#include "model.h"

#define TP_ENTER_wait_for_room(fd, out, call) tp_at_wait(out, call)
/* `now` is no parameter of this macro, so it names whatever variable `now` is in scope where the
   macro expands. */
#define TP_LOOP_wait_for_room(fd, out, call) tp_at_loop(out, call, now)
struct output;
struct blocking_call;
/* Pointers to incomplete structs are enough here; state.h reads their fields, so it is included
   only after wait.c. */
static void tp_at_wait(struct output *out, struct blocking_call *call);
static void tp_at_loop(struct output *out, struct blocking_call *call,
                       int64_t now);

#include "wait.c"

#include "state.h"

int main(void) {
    tp_choose_output();
    int result = write_all(tp_fd, tp_base, tp_size);
    /* Checked before the result is looked at, so it binds successful and failed runs alike. */
    PROPERTY("calls: the epoll set is closed by the end", !tp_epoll_open);
    if (result == 0) {
        PROPERTY("result: 0 only once every byte was taken",
                 tp_taken == tp_size);
        return 0;
    }
    PROPERTY("result: otherwise the last write's own errno, or ENOSPC after "
             "one that took nothing",
             tp_taken < tp_size &&
                 ((tp_last_write == 2 && result == ENOSPC) ||
                  (tp_last_write == 3 && result == tp_last_errno)));
    /* The property above already ties EAGAIN to the last write's own errno, since the other
       permitted result, ENOSPC, is a different value. */
    if (result == EAGAIN) {
        PROPERTY("eagain: only where the output cannot be waited on, or its "
                 "send timeout ran out",
                 !tp_waited_on() || (tp_is_socket() && tp_spent_in_write) ||
                     tp_ran_out);
    }
    return 0;
}
