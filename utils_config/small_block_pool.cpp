/*
 * Implements the pool's allocation. Small sizes are served first from per-class free lists, then
 * by bumping a pointer through the current malloc'd chunk; larger sizes go to malloc and realloc.
 * resize routes each call by whether its old and new sizes are small. free routes by the size the
 * block was last given, so callers must pass that size, or the block lands on the wrong list or
 * goes to the wrong heap.
 */
#include "utils_config/small_block_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace utils_config {

SmallBlockPool::~SmallBlockPool() {
  for (void* chunk : chunks_) std::free(chunk);
  for (void* block : strays_) std::free(block);
}

// Class c covers sizes from c*16+1 to (c+1)*16: 17 bytes is class 1 and takes a 32-byte block.
// When the chunk has too little left, its remainder is abandoned and a fresh 64 KiB chunk is
// started.
void* SmallBlockPool::allocateSmall(std::size_t bytes) {
  std::size_t c = classOf(bytes);
  if (FreeBlock* block = free_[c]) {
    free_[c] = block->next;
    return block;
  }
  std::size_t size = (c + 1) * kGranule;
  if (left_ < size) {
    void* chunk = std::malloc(kChunkBytes);
    if (!chunk) return nullptr;
    chunks_.push_back(chunk);
    next_ = static_cast<char*>(chunk);
    left_ = kChunkBytes;
  }
  void* block = next_;
  next_ += size;
  left_ -= size;
  return block;
}

void SmallBlockPool::releaseSmall(void* block, std::size_t bytes) {
  // A stray came from the C heap, not from a chunk, so it must go back to free() and never onto a
  // free list.
  auto stray = std::find(strays_.begin(), strays_.end(), block);
  if (stray != strays_.end()) {
    strays_.erase(stray);
    std::free(block);
    return;
  }
  auto* freed = static_cast<FreeBlock*>(block);
  std::size_t c = classOf(bytes);
  freed->next = free_[c];
  free_[c] = freed;
}

void* SmallBlockPool::resize(void* block, std::size_t oldBytes, std::size_t newBytes) {
  // A null block is a fresh allocation, small or from the heap.
  if (!block) return isSmall(newBytes) ? allocateSmall(newBytes) : std::malloc(newBytes);
  bool wasSmall = isSmall(oldBytes);
  // Same class means the block already has room: 20 bytes to 30 bytes are both class 1.
  if (wasSmall && isSmall(newBytes) && classOf(oldBytes) == classOf(newBytes)) return block;
  if (!wasSmall && !isSmall(newBytes)) {
    void* moved = std::realloc(block, newBytes);
    // When shrinking, a failed realloc leaves the old block valid and big enough, so it is
    // returned. When growing, null is returned as the contract requires.
    return moved || newBytes > oldBytes ? moved : block;
  }
  void* moved = isSmall(newBytes) ? allocateSmall(newBytes) : std::malloc(newBytes);
  if (!moved) {
    if (newBytes > oldBytes) return nullptr;
    // A smaller size in the same block: a small block serves any smaller
    // class; a heap block is remembered so that it is freed, not recycled.
    if (!wasSmall) strays_.push_back(block);
    return block;
  }
  // The old block is freed by its old size, so it goes back to the list or heap it came from.
  std::memcpy(moved, block, std::min(oldBytes, newBytes));
  free(block, oldBytes);
  return moved;
}

void SmallBlockPool::free(void* block, std::size_t bytes) {
  if (isSmall(bytes)) releaseSmall(block, bytes);
  else std::free(block);
}

}  // namespace utils_config
