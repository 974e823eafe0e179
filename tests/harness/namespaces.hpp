// SPDX-License-Identifier: MIT
// The namespaces a run is had in. Where the tests do not run as root, what
// needs privilege is had in a user namespace. That is a /proc of the program's
// own, a network namespace, and capabilities dropped. The steps marked "in a
// forked child" end it by child_failed where they cannot be taken.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "files.hpp"
#include "skips.hpp"

namespace tcptable_test {

bool is_root();

// In a forked child: unless it runs as root, makes it root of a user namespace
// of its own. It then has the capabilities a namespace's root has over what
// that namespace owns.
void own_user_namespace_unless_root();
// In a forked child: a mount namespace of its own, in which the mounts that
// the run makes reach no other.
void own_mount_namespace();
// In a forked child, in a mount namespace of its own: a /proc whose net
// directory is `net_dir`. Where given, `tcp_source` is bound over its tcp file.
// The rest of /proc is the real one.
void replace_proc(const std::string& net_dir, const std::string& tcp_source);
// In a forked child: a file's mode then decides whether the program may
// read it, whatever user it runs as.
void drop_file_mode_override();
// In a forked child: joins the network namespace of `holder`, and first
// the user namespace that owns it where it is not the initial one.
void join_network_of(pid_t holder);

// What root does in namespaces of the system's, another user does in a
// user namespace of its own.
reason_to_skip unless_user_namespace();

// A network namespace of its own, held by a process that stays in it until the
// end of the test. Its loopback is up whatever the tests' own network is: a
// builder's may have none, or its loopback down. The program joins it through
// options::network_of. `inside` runs in that process once it is in the
// namespace. It makes what the test needs there (listeners, a connection). It
// returns the descriptors to hand over to the test, at most four. It ends the
// process by child_failed where it cannot.
class network_namespace {
public:
    explicit network_namespace(
        const std::function<std::vector<int>()>& inside = {});
    ~network_namespace();
    network_namespace(const network_namespace&) = delete;
    network_namespace& operator=(const network_namespace&) = delete;

    pid_t holder() const { return holder_; }
    // What `inside` returned, in its order.
    std::vector<unique_fd>& handed_over() { return handed_over_; }

private:
    pid_t holder_ = -1;
    std::vector<unique_fd> handed_over_;
};

}  // namespace tcptable_test
