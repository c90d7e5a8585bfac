/*
 * Compares file statuses field by field and tells whether a status-change time is old enough to
 * trust.
 */
#include "Platform/Common/FileStatus.h"

int vl_same_file_status(const struct stat* a, const struct stat* b) {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec &&
           a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

int vl_file_status_settled(const struct stat* status, time_t seen) {
    /* With seen at 100, a status-change time of 96 has settled and one of 97 has not. */
    return status->st_ctim.tv_sec < seen - VL_FILE_STATUS_SETTLING;
}
