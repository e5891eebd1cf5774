#pragma once
// Allocation that fails on request, for tests of what a server does when
// memory runs out. The test program that links failing_allocator.cpp has its
// operator new and aligned_alloc (where Asio takes coroutine frames and
// handlers from) replaced: once armed on a thread, the next allocations of at
// least a given size on that thread fail, as they would under an
// address-space limit, where small requests are still met from freed memory.
#include <cstddef>

namespace failing_allocator {

enum class Source {
  OperatorNew,   // buffers, strings, containers
  AlignedAlloc,  // Asio's coroutine frames and handlers
};

// On the calling thread, the next `count` allocations from `source` of at
// least `bytes` fail (std::bad_alloc, or null from aligned_alloc).
void arm(Source source, std::size_t bytes, std::size_t count);
void disarm();
// Allocations made to fail so far, on every thread.
std::size_t failures();

}  // namespace failing_allocator
