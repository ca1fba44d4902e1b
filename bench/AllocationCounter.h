#pragma once
// Counts heap allocations of a benchmark program: the global operator new is
// replaced by one that counts and allocates with malloc. Include it in exactly
// one source file of a program; read gAllocations around the measured code.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// The replaced global operator new/delete pair malloc with free; GCC's
// inliner cannot see that pairing through the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

inline std::atomic<uint64_t> gAllocations{0};

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
