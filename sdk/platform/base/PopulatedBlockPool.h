#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace trakelle {

// Small blocks of one size, carved from slabs whose pages the kernel fills in at once.
// A container that grows on a caller's thread, a few hundred bytes at a time, otherwise
// takes a page fault every few calls as the heap grows into new pages: on a virtual
// machine that is a trip to the hypervisor, and the caller's slowest calls are those
// faults. Here one call in a few thousand maps a slab, in one system call. The first slab
// is a page and each next one twice the last, up to the largest: a queue that is made at
// start-up and stays short costs a page, not a quarter of a megabyte populated. Slabs
// under 64 KB come from the heap, where a mapping would cost more than their few faults.
//
// Freed blocks are used again first. A slab that empties is given back, unless it is
// the only empty one: keeping one spare stops a queue that shrinks and grows across a
// slab's edge from mapping and unmapping it on every turn.
//
// Not thread-safe: whoever owns it keeps it under the lock of the containers it serves.
class PopulatedBlockPool {
 public:
  static constexpr std::size_t kDefaultSlabBytes = 256 * 1024;

  explicit PopulatedBlockPool(std::size_t blockBytes, std::size_t largestSlabBytes = kDefaultSlabBytes);
  PopulatedBlockPool(const PopulatedBlockPool&) = delete;
  PopulatedBlockPool& operator=(const PopulatedBlockPool&) = delete;
  ~PopulatedBlockPool();

  std::size_t blockBytes() const { return blockBytes_; }
  // A block of blockBytes(), aligned to the largest power of two that divides it (at
  // most the page). Throws std::bad_alloc when no slab can be mapped.
  void* take();
  void give(void* block) noexcept;

  std::size_t slabCount() const { return slabs_.size(); }
  std::size_t blocksInUse() const;
  std::size_t slabBytes() const;

 private:
  struct Slab {
    char* base;
    std::size_t bytes;
    std::size_t used;
  };
  void addSlab();
  void releaseSlab(std::size_t index) noexcept;
  std::size_t slabOf(const void* block) const noexcept;

  std::size_t blockBytes_;
  std::size_t largestSlabBytes_;
  std::size_t nextSlabBytes_;
  std::vector<Slab> slabs_;
  std::vector<void*> free_;
};

// An allocator that serves the pool's size and smaller from the pool, and anything larger
// from the heap: a std::deque's blocks (512 bytes in libstdc++) come from the pool, its
// occasional larger map from the heap.
template <typename T>
class PooledAllocator {
 public:
  using value_type = T;

  explicit PooledAllocator(PopulatedBlockPool& pool) noexcept : pool_(&pool) {}
  template <typename U>
  PooledAllocator(const PooledAllocator<U>& other) noexcept : pool_(other.pool()) {}  // NOLINT: rebinding

  T* allocate(std::size_t count) {
    if (fitsBlock(count)) return static_cast<T*>(pool_->take());
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* pointer, std::size_t count) noexcept {
    if (fitsBlock(count)) {
      pool_->give(pointer);
    } else {
      std::allocator<T>().deallocate(pointer, count);
    }
  }

  PopulatedBlockPool* pool() const noexcept { return pool_; }
  template <typename U>
  bool operator==(const PooledAllocator<U>& other) const noexcept {
    return pool_ == other.pool();
  }

 private:
  bool fitsBlock(std::size_t count) const noexcept {
    // NOLINTNEXTLINE(bugprone-sizeof-expression): a pool of pointers counts pointers
    return alignof(T) <= alignof(std::max_align_t) && count <= pool_->blockBytes() / sizeof(T);
  }

  PopulatedBlockPool* pool_;
};

}  // namespace trakelle
