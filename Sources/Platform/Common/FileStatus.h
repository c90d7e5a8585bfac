#pragma once

/* Whether a file's status still describes the content that was read with it. Plain C, so that
 * the C stand-ins and the C++ code share it. */

#include <sys/stat.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds within which a later write may still get the same status-change time, since file
 * times can be as coarse as 2 s. */
#define VL_FILE_STATUS_SETTLING 3

/* 1 when both statuses have the same device, inode, size, modification and status-change time
 * (to the nanosecond), else 0. */
int vl_same_file_status(const struct stat* a, const struct stat* b);

/* 1 when `status`, taken at the wall-clock second `seen`, has settled: its status-change time
 * lies more than VL_FILE_STATUS_SETTLING seconds before `seen`, so that a status that is still
 * the same later means the same content. Else 0. */
int vl_file_status_settled(const struct stat* status, time_t seen);

#ifdef __cplusplus
}
#endif
