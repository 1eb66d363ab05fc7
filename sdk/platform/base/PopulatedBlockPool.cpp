#include "platform/base/PopulatedBlockPool.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "platform/base/Assert.h"

namespace trakelle {

namespace {

constexpr std::size_t kPageBytes = 4096;
// Smaller slabs come from the heap: mapping and unmapping costs more than the few faults
// they could take (an unmap interrupts every core the process ran on), and a queue made at
// start-up and dropped with its owner would pay both for one page.
constexpr std::size_t kSmallestMappedSlab = 64 * 1024;

char* newSlab(std::size_t bytes) {
  if (bytes < kSmallestMappedSlab) return static_cast<char*>(::operator new(bytes));
  // MAP_POPULATE: the pages are made now, in this one call, not one fault at a time later.
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(base);
}

void deleteSlab(char* base, std::size_t bytes) noexcept {
  if (bytes < kSmallestMappedSlab) {
    ::operator delete(base);
  } else {
    ::munmap(base, bytes);
  }
}

std::size_t roundUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

}  // namespace

PopulatedBlockPool::PopulatedBlockPool(std::size_t blockBytes, std::size_t largestSlabBytes)
    : blockBytes_(roundUp(std::max<std::size_t>(blockBytes, alignof(std::max_align_t)), alignof(std::max_align_t))),
      largestSlabBytes_(roundUp(std::max(largestSlabBytes, blockBytes_), kPageBytes)),
      nextSlabBytes_(std::min(largestSlabBytes_, roundUp(blockBytes_, kPageBytes))) {}

PopulatedBlockPool::~PopulatedBlockPool() {
  for (const Slab& slab : slabs_) deleteSlab(slab.base, slab.bytes);
}

std::size_t PopulatedBlockPool::blocksInUse() const {
  std::size_t blocks = 0;
  for (const Slab& slab : slabs_) blocks += slab.used;
  return blocks;
}

std::size_t PopulatedBlockPool::slabBytes() const {
  std::size_t bytes = 0;
  for (const Slab& slab : slabs_) bytes += slab.bytes;
  return bytes;
}

void* PopulatedBlockPool::take() {
  if (free_.empty()) addSlab();
  void* block = free_.back();
  free_.pop_back();
  ++slabs_[slabOf(block)].used;
  return block;
}

void PopulatedBlockPool::give(void* block) noexcept {
  if (block == nullptr) return;
  const std::size_t index = slabOf(block);
  TKSDK_ASSERT(index < slabs_.size(), "a block given back to a pool it did not come from");
  if (index == slabs_.size()) return;  // kept out of the free list: it is not ours to hand out
  free_.push_back(block);
  if (--slabs_[index].used != 0) return;
  const bool anotherEmpty = std::any_of(slabs_.begin(), slabs_.end(),
                                        [&](const Slab& slab) { return slab.used == 0 && &slab != &slabs_[index]; });
  if (anotherEmpty) releaseSlab(index);
}

void PopulatedBlockPool::addSlab() {
  const std::size_t bytes = nextSlabBytes_;
  char* const base = newSlab(bytes);
  const std::size_t blocks = bytes / blockBytes_;
  try {
    slabs_.reserve(slabs_.size() + 1);
    // Room for every block of every slab: giving one back never allocates.
    std::size_t allBlocks = blocks;
    for (const Slab& slab : slabs_) allBlocks += slab.bytes / blockBytes_;
    free_.reserve(allBlocks);
  } catch (...) {
    deleteSlab(base, bytes);
    throw;
  }
  slabs_.push_back(Slab{base, bytes, 0});
  nextSlabBytes_ = std::min(largestSlabBytes_, bytes * 2);
  // Pushed from the end, so the slab is handed out from its start.
  for (std::size_t i = blocks; i-- > 0;) free_.push_back(base + i * blockBytes_);
}

void PopulatedBlockPool::releaseSlab(std::size_t index) noexcept {
  char* const base = slabs_[index].base;
  const std::size_t bytes = slabs_[index].bytes;
  char* const end = base + bytes;
  std::erase_if(free_, [&](void* block) { return block >= base && block < end; });
  deleteSlab(base, bytes);
  slabs_.erase(slabs_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::size_t PopulatedBlockPool::slabOf(const void* block) const noexcept {
  const char* const at = static_cast<const char*>(block);
  // A handful of slabs at most: a scan beats any index.
  for (std::size_t i = 0; i < slabs_.size(); ++i) {
    if (at >= slabs_[i].base && at < slabs_[i].base + slabs_[i].bytes) return i;
  }
  return slabs_.size();
}

}  // namespace trakelle
