#pragma once

#include "Platform/AppKit/URL.h"
#include "Platform/Common/UniqueFD.h"

#include <type_traits>
#include <utility>

namespace FinderConversion {

// One lock file of the state root: opened read-write without following a final symbolic link,
// made with mode 0600 when missing, and locked exclusively without waiting. Unlocks and closes
// when it goes.
class FileLock {
public:
    // Whether the descriptor stays open in a program that this process executes.
    enum class OnExec { stayOpen, close };

    FileLock() = default;
    // Opens `file`; check opened() for the outcome.
    FileLock(const appkit::URL& file, OnExec onExec);
    FileLock(FileLock&& other) noexcept = default;
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock() { release(); }

    bool opened() const noexcept { return fd_.valid(); }
    // Takes the exclusive lock; false at once when another holds it.
    bool tryLock();
    // Unlocks and closes the file; nothing when it is not open.
    void release() noexcept;

private:
    platform::UniqueFD fd_;
};

// Holds <root>/lifecycle.lock exclusively, without waiting, for the life of the value.
class LifecycleLock {
public:
    explicit LifecycleLock(const appkit::URL& root);
    LifecycleLock(const LifecycleLock&) = delete;
    LifecycleLock& operator=(const LifecycleLock&) = delete;

private:
    FileLock lock_;
};

// Runs `operation` while holding lifecycle.lock; a taken lock is refused at once.
template <class Operation>
auto withLock(const appkit::URL& root, Operation&& operation) -> std::invoke_result_t<Operation> {
    LifecycleLock lock(root);
    return std::forward<Operation>(operation)();
}

} // namespace FinderConversion
