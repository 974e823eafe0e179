// SPDX-License-Identifier: MIT
#include "skips.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

namespace tcptable_test {

one_at_a_time::one_at_a_time() {
    // Beside the fixtures, and open for reading only, so that every user's
    // suite can take it. Another user's file in a sticky directory may not be
    // opened to be created, only to be read.
    const std::string path = fixture_base() + "/tcptable-test-gibibytes.lock";
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      0444);
        }
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0) {
        fail_setup("open " + path);
    }
    lock_.reset(fd);
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            fail_setup("flock " + path);
        }
    }
}

namespace {

constexpr std::uint64_t unlimited = UINT64_MAX;

// Whether a list with commas between, as cgroup files give them, names the
// memory controller.
bool names_memory(const std::string& list) {
    return ("," + list + ",").find(",memory,") != std::string::npos;
}

std::string in_gib(std::uint64_t bytes) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.2f GiB",
                        static_cast<double>(bytes) / (1 << 30));
    return text;
}

// A number a cgroup file holds: "max", or a v1 limit near 2^63, reads as
// unlimited; a file missing or unread as nothing.
std::optional<std::uint64_t> number_in(const std::string& path) {
    const std::string text = first_line_of(path.c_str());
    if (text.empty()) {
        return std::nullopt;
    }
    if (text == "max") {
        return unlimited;
    }
    std::uint64_t n = std::strtoull(text.c_str(), nullptr, 10);
    return n >= (std::uint64_t{1} << 62) ? unlimited : n;
}

// Pages of files in a cgroup's memory, which it reclaims before it runs
// out; a tmpfs file's are not among them.
std::uint64_t reclaimable_in(const std::string& dir, const char* prefix) {
    std::ifstream stat(dir + "/memory.stat");
    std::uint64_t total = 0;
    std::string key;
    std::uint64_t value;
    while (stat >> key >> value) {
        if (key == std::string(prefix) + "inactive_file" ||
            key == std::string(prefix) + "active_file") {
            total += value;
        }
    }
    return total;
}

// The cgroup that leaves the least, by its path in its hierarchy, with its
// limit and what it leaves.
struct cgroup_room {
    // Read where the skip is worded, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    std::string where;
    std::uint64_t limit = 0;
    std::uint64_t left = unlimited;
};

// What the memory cgroups this process is in leave it: the least over the
// cgroup and each above it that has a limit. The limit is version 2's
// memory.max, or version 1's memory.limit_in_bytes. What is in use and cannot
// be reclaimed is taken off it. Nothing where no cgroup file system is mounted
// here.
std::optional<cgroup_room> memory_cgroup_room() {
    // Where each hierarchy is mounted, with the cgroup its root is.
    struct hierarchy {
        // cppcheck-suppress unusedStructMember ; read through an optional
        std::string mount_point;
        // cppcheck-suppress unusedStructMember ; read through an optional
        std::string root;
    };
    std::optional<hierarchy> v2;
    std::optional<hierarchy> v1_memory;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string l; std::getline(mounts, l);) {
        // ID, parent, device, root, mount point, options, optional fields
        // up to "-", then the type, the source and the super options.
        std::istringstream in(l);
        std::vector<std::string> fields;
        for (std::string word; in >> word;) {
            fields.push_back(word);
        }
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || std::distance(dash, fields.end()) < 4) {
            continue;
        }
        const std::string& root = fields[3];
        const std::string& mount_point = fields[4];
        const std::string& type = dash[1];
        const std::string& super = dash[3];
        if (type == "cgroup2" && !v2) {
            v2 = hierarchy{mount_point, root};
        } else if (type == "cgroup" && !v1_memory && names_memory(super)) {
            v1_memory = hierarchy{mount_point, root};
        }
    }
    std::ifstream groups("/proc/self/cgroup");
    std::optional<cgroup_room> found;
    for (std::string l; std::getline(groups, l);) {
        // "ID:CONTROLLERS:PATH": version 2's line has none.
        std::size_t first = l.find(':');
        std::size_t second = l.find(':', first + 1);
        const std::string controllers = l.substr(first + 1, second - first - 1);
        const std::string path = l.substr(second + 1);
        const bool is_v2 = controllers.empty();
        const std::optional<hierarchy>& h = is_v2 ? v2 : v1_memory;
        if (!h || (!is_v2 && !names_memory(controllers))) {
            continue;
        }
        std::string relative = path;
        if (h->root != "/" && relative.starts_with(h->root)) {
            relative.erase(0, h->root.size());
        }
        std::string dir = h->mount_point + relative;
        while (dir.size() > 1 && dir.back() == '/') {
            dir.pop_back();
        }
        for (;;) {
            const std::optional<std::uint64_t> limit = number_in(
                dir + (is_v2 ? "/memory.max" : "/memory.limit_in_bytes"));
            const std::optional<std::uint64_t> used = number_in(
                dir + (is_v2 ? "/memory.current" : "/memory.usage_in_bytes"));
            if (limit && used && *limit != unlimited) {
                const std::uint64_t in_use =
                    *used -
                    std::min(*used, reclaimable_in(dir, is_v2 ? "" : "total_"));
                const std::uint64_t left =
                    *limit > in_use ? *limit - in_use : 0;
                if (!found || left < found->left) {
                    const std::string group = dir.substr(h->mount_point.size());
                    found =
                        cgroup_room{group.empty() ? "/" : group, *limit, left};
                }
            } else if (!found) {
                found = cgroup_room{path, unlimited, unlimited};
            }
            if (dir.size() <= h->mount_point.size()) {
                break;
            }
            dir.erase(dir.rfind('/'));
        }
    }
    return found;
}

}  // namespace

reason_to_skip unless_memory(std::uint64_t memory,
                             std::uint64_t address_space) {
    std::uint64_t available = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        std::uint64_t kib = 0;
        meminfo >> kib;
        if (key == "MemAvailable:") {
            available = kib * 1024;
        }
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    const std::optional<cgroup_room> group = memory_cgroup_room();
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    const std::uint64_t space =
        limit.rlim_cur == RLIM_INFINITY ? unlimited : limit.rlim_cur;

    std::string found = in_gib(available) + " available (MemAvailable)";
    if (!group) {
        found += ", no memory cgroup to be read (no cgroup file system here)";
    } else if (group->limit == unlimited) {
        found += ", memory cgroup " + group->where + " with no limit";
    } else {
        found += ", " + in_gib(group->left) + " left under the limit of " +
                 in_gib(group->limit) + " of memory cgroup " + group->where;
    }
    found += ", a limit on the address space of " +
             (space == unlimited ? std::string("none") : in_gib(space));
    return when(available < memory || (group && group->left < memory) ||
                    space < address_space,
                skip_cause::memory,
                "needs " + in_gib(memory) + " of memory and " +
                    in_gib(address_space) +
                    " of address space for the program; found " + found);
}

namespace {

const char* tag_of(skip_cause cause) {
    switch (cause) {
        case skip_cause::emulator:
            return "[emulator]";
        case skip_cause::sanitizer:
            return "[sanitizer]";
        case skip_cause::address_32_bit:
            return "[32-bit]";
        case skip_cause::dynamic:
            return "[dynamic]";
        case skip_cause::coverage:
            return "[coverage]";
        case skip_cause::memory:
            return "[memory]";
        case skip_cause::user_namespace:
            return "[user-namespace]";
        case skip_cause::locales:
            return "[locales]";
        case skip_cause::kernel_file:
            return "[kernel-file]";
        case skip_cause::netlink:
            return "[netlink]";
        case skip_cause::freezer:
            return "[freezer]";
        case skip_cause::fuse:
            return "[fuse]";
    }
    return "[unknown]";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const skip& s) {
    return os << tag_of(s.cause) << ' ' << s.why;
}

reason_to_skip if_emulated(std::string_view why) {
    return when(emulated, skip_cause::emulator,
                "cannot work under an emulator: " + std::string(why));
}

reason_to_skip unless_address_space_can_be_limited() {
    if (reason_to_skip s = if_emulated(
            "the emulator reserves the program's address space itself, so a "
            "limit on it does not reach the program")) {
        return s;
    }
    return when(sanitized, skip_cause::sanitizer,
                "the sanitizers' runtimes cannot start under a limit on the "
                "address space");
}

reason_to_skip unless_descriptors_can_be_limited() {
    if (reason_to_skip s = if_emulated("a limit on descriptors reaches the "
                                       "emulator, which needs them itself")) {
        return s;
    }
    if (reason_to_skip s = when(sanitized, skip_cause::sanitizer,
                                "the sanitizers' runtimes need descriptors of "
                                "their own")) {
        return s;
    }
    return when(measuring_coverage, skip_cause::coverage,
                "the coverage build needs a descriptor to write its counts "
                "at the end of the run");
}

}  // namespace tcptable_test
