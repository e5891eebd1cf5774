#pragma once
// The memory of one Lua state. A state is made and closed for every
// expression; its hundreds of small blocks are carved from a few large chunks
// and recycled by size class, so that each costs a few instructions,
// whatever the rest of the process's heap looks like. Larger blocks come
// from the C heap. Everything is freed with the pool.
#include <cstddef>
#include <vector>

namespace utils_config {

class SmallBlockPool {
 public:
  SmallBlockPool() = default;
  SmallBlockPool(const SmallBlockPool&) = delete;
  SmallBlockPool& operator=(const SmallBlockPool&) = delete;
  ~SmallBlockPool();

  // Lua's allocation contract: `block` (null for a new one) of `oldBytes`
  // moved to `newBytes` (more than 0), its contents kept; null when there is
  // no memory, the old block then unchanged. Shrinking never fails.
  void* resize(void* block, std::size_t oldBytes, std::size_t newBytes);
  // `bytes`: the size the block was last given.
  void free(void* block, std::size_t bytes);

 private:
  static constexpr std::size_t kGranule = 16, kLargest = 512, kChunkBytes = 64u << 10;
  struct FreeBlock {
    FreeBlock* next;
  };
  static bool isSmall(std::size_t bytes) { return bytes <= kLargest; }
  static std::size_t classOf(std::size_t bytes) { return (bytes - 1) / kGranule; }
  void* allocateSmall(std::size_t bytes);
  void releaseSmall(void* block, std::size_t bytes);

  FreeBlock* free_[kLargest / kGranule] = {};
  std::vector<void*> chunks_;
  // C heap blocks that a failed move left where they were while their size
  // became small: freed, never recycled.
  std::vector<void*> strays_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace utils_config
