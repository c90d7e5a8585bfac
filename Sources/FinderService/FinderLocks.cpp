/*
 * Opens and locks the lock files of the state root. FileLock wraps one descriptor and its flock,
 * and LifecycleLock builds on it so that a second holder of lifecycle.lock is refused at once.
 */
#include "FinderService/FinderLocks.h"

#include "FinderService/FinderFiles.h"

#include <fcntl.h>
#include <sys/file.h>

namespace FinderConversion {

FileLock::FileLock(const appkit::URL& file, OnExec onExec)
    : fd_(::open(file.path().c_str(),
                 O_RDWR | O_CREAT | O_NOFOLLOW | (onExec == OnExec::close ? O_CLOEXEC : 0), 0600)) {
}

// Unlocks and closes whatever this object held before it takes over the other's descriptor, so
// assigning over a held lock gives that lock up.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

bool FileLock::tryLock() {
    return ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
}

void FileLock::release() noexcept {
    if (fd_.valid()) {
        ::flock(fd_.get(), LOCK_UN);
        fd_.reset();
    }
}

LifecycleLock::LifecycleLock(const appkit::URL& root) {
    prepare(root);
    lock_ = FileLock(root.appendingPathComponent("lifecycle.lock"), FileLock::OnExec::stayOpen);
    if (!lock_.opened()) {
        throw failure("The add-on lock cannot be opened.");
    }
    if (!lock_.tryLock()) {
        throw failure("Another Velmora is changing the add-on. Try again shortly.");
    }
}

} // namespace FinderConversion
