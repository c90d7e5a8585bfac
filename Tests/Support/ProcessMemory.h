#pragma once

// The resident memory of a live process, as its /proc/<pid>/status gives it.

#include <sys/types.h>

namespace support {

// The peak resident memory of the process so far (VmHWM), in KiB; 0 when unknown.
long peakResidentKiB(pid_t pid);

// The resident memory of the process now (VmRSS), in KiB; 0 when unknown.
long residentKiB(pid_t pid);

} // namespace support
