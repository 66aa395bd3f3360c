// Memory known to be out of reach before it is allocated. Linux lets a process reserve more
// than the machine has and kills it when the pages are touched, so the engine compares what a
// graph will need, known from its node and pair counts, with the memory the process can ever
// use: the machine's physical memory plus swap, capped by the room left under the process's
// address-space limit and by its cgroup's memory limit. A graph that cannot fit raises
// std::bad_alloc (MemoryError in Python) with a message naming what it needed.
#pragma once

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <new>
#include <string>

namespace orvi {

// std::bad_alloc that says what did not fit.
class MemoryOutOfReach : public std::bad_alloc {
public:
    explicit MemoryOutOfReach(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The address space this process has mapped, in bytes.
inline std::uint64_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// The most memory, in bytes, that this process can add at once.
inline std::uint64_t memory_within_reach() {
    std::uint64_t limit = UINT64_MAX;
    struct sysinfo info{};
    if (sysinfo(&info) == 0)
        limit = (std::uint64_t{info.totalram} + info.totalswap) * info.mem_unit;
    struct rlimit address_space{};
    if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY) {
        const std::uint64_t mapped = mapped_bytes();
        const std::uint64_t room =
            address_space.rlim_cur > mapped ? address_space.rlim_cur - mapped : 0;
        limit = std::min<std::uint64_t>(limit, room);
    }
    // cgroup v2: "max" or a byte count; swap is not counted here, which errs on the safe side
    // only where a cgroup allows swap beyond its memory limit.
    std::ifstream cgroup("/sys/fs/cgroup/memory.max");
    std::uint64_t cgroup_limit = 0;
    if (cgroup >> cgroup_limit) limit = std::min(limit, cgroup_limit);  // "max" reads as nothing
    return limit;
}

inline std::string size_text(std::uint64_t bytes) {
    char text[32];
    if (bytes >= (std::uint64_t{1} << 30))
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1u << 30));
    else
        std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(bytes) / (1u << 20));
    return text;
}

// Refuses, before anything is allocated, work whose memory cannot be had.
inline void require_memory(std::uint64_t bytes, const std::string& what) {
    const std::uint64_t reach = memory_within_reach();
    if (bytes <= reach) return;
    throw MemoryOutOfReach(what + " needs about " + size_text(bytes) +
                           " of memory, more than the " + size_text(reach) +
                           " that this process can use at most (the machine's memory and swap, "
                           "within the process's limits)");
}

}  // namespace orvi
