#pragma once

// The global operator new and delete of a test binary, replaced in terms of
// support::allocate, which the one file of the binary that includes this header defines. Every
// form that may pair with another is replaced, so that what is allocated here is always freed
// here.

#include <cstdlib>
#include <new>

namespace support {

// Memory of at least `size` bytes from std::malloc, or null to refuse the allocation.
void* allocate(std::size_t size) noexcept;

} // namespace support

// The replaced forms pair with each other: malloc below, free below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    if (void* memory = support::allocate(size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return support::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return support::allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
