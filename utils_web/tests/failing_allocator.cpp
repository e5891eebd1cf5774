/*
 * Replaces the global operator new family and aligned_alloc so tests can make chosen allocations
 * fail. Every allocation first asks fails(), which reads the calling thread's plan set by arm();
 * on a match it uses up one planned failure and bumps a counter shared by all threads. Requests
 * that are allowed go to posix_memalign, and every delete releases with std::free, which matches
 * because all of this memory comes from posix_memalign. A test must arm on the thread whose
 * allocations should fail, but failures() can be read from any thread.
 */
#include "failing_allocator.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace failing_allocator {
namespace {

// Failure plan for one thread: allocations from source of at least bytes fail while left is above
// zero. A thread that never calls arm() keeps left at 0 and sees no failures.
struct Arming {
  Source source = Source::OperatorNew;
  std::size_t bytes = 0;
  std::size_t left = 0;
};
thread_local Arming arming;
// Atomic because failures on any thread add to it; nothing lowers it.
std::atomic<std::size_t> failed{0};

// Example: after arm(OperatorNew, 1024, 2), a 512-byte new succeeds, the next two news of 1024
// bytes or more fail, and a third succeeds because left is now 0.
bool fails(Source source, std::size_t bytes) {
  if (arming.left == 0 || arming.source != source || bytes < arming.bytes) return false;
  --arming.left;
  ++failed;
  return true;
}

void* allocate(std::size_t bytes, std::size_t alignment) {
  if (fails(Source::OperatorNew, bytes)) throw std::bad_alloc();
  void* memory = nullptr;
  // posix_memalign needs an alignment that is a multiple of sizeof(void*), so smaller values are
  // raised; a zero-byte request asks for one byte so that a pointer still comes back.
  if (::posix_memalign(&memory, alignment < sizeof(void*) ? sizeof(void*) : alignment, bytes ? bytes : 1) != 0) {
    throw std::bad_alloc();
  }
  return memory;
}

}  // namespace

// Replaces the whole plan, so calling arm() again discards any failures left from the previous
// call.
void arm(Source source, std::size_t bytes, std::size_t count) { arming = {source, bytes, count}; }
void disarm() { arming.left = 0; }
std::size_t failures() { return failed; }

}  // namespace failing_allocator

using failing_allocator::allocate;

void* operator new(std::size_t bytes) { return allocate(bytes, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
void* operator new[](std::size_t bytes) { return allocate(bytes, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return allocate(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return allocate(bytes, static_cast<std::size_t>(alignment));
}
// The nothrow form turns both planned failures and real exhaustion into nullptr instead of an
// exception.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return allocate(bytes, __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
// Each delete form ignores size and alignment, since std::free needs neither for posix_memalign
// memory.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

// Counted under its own Source, apart from operator new, and a planned failure returns null with
// errno set to ENOMEM.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept {
  if (failing_allocator::fails(failing_allocator::Source::AlignedAlloc, bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* memory = nullptr;
  if (::posix_memalign(&memory, alignment < sizeof(void*) ? sizeof(void*) : alignment, bytes ? bytes : 1) != 0) {
    return nullptr;
  }
  return memory;
}
