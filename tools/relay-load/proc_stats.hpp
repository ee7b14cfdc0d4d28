// What /proc says about a process while a load runs against it: its resident
// memory (VmRSS) and the CPU time it has used (user plus system).
//
// Both read the process's files afresh on every call, so a figure is as old
// as the call. A process that has gone, or a file that cannot be parsed,
// gives none rather than zero, so that a missing figure never passes for a
// small one.
#pragma once

#include <optional>
#include <sys/types.h>

namespace varn::relay_load {

// VmRSS of `pid` in KiB.
std::optional<long> resident_kib(pid_t pid);

// User plus system CPU time `pid` has used, in seconds.
std::optional<double> cpu_seconds(pid_t pid);

}  // namespace varn::relay_load
