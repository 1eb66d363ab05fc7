#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "platform/base/PopulatedBlockPool.h"

namespace trakelle {
namespace {

// Eight blocks a slab: small enough to cross slab edges in a few steps.
constexpr std::size_t kBlock = 512;
constexpr std::size_t kSlab = 4096;
constexpr std::size_t kPerSlab = kSlab / kBlock;

TEST(PopulatedBlockPoolTest, HandsOutDistinctAlignedBlocksAndReusesGivenOnesFirst) {
  PopulatedBlockPool pool(kBlock, kSlab);
  std::vector<void*> blocks;
  std::set<void*> distinct;
  for (std::size_t i = 0; i < 3 * kPerSlab; ++i) {
    void* block = pool.take();
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    std::memset(block, static_cast<int>(i), kBlock);  // the whole block is ours
    blocks.push_back(block);
    distinct.insert(block);
  }
  EXPECT_EQ(distinct.size(), blocks.size());
  EXPECT_EQ(pool.slabCount(), 3u);
  EXPECT_EQ(pool.blocksInUse(), 3 * kPerSlab);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(static_cast<unsigned char*>(blocks[i])[kBlock - 1], static_cast<unsigned char>(i)) << i;
  }

  pool.give(blocks[5]);
  EXPECT_EQ(pool.take(), blocks[5]);
  EXPECT_EQ(pool.slabCount(), 3u);
  for (void* block : blocks) pool.give(block);
  EXPECT_EQ(pool.blocksInUse(), 0u);
}

TEST(PopulatedBlockPoolTest, AnEmptiedSlabIsReleasedUnlessItIsTheOnlySpare) {
  PopulatedBlockPool pool(kBlock, kSlab);
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < 3 * kPerSlab; ++i) blocks.push_back(pool.take());
  // The first slab empties: the only empty one, so it stays as the spare.
  for (std::size_t i = 0; i < kPerSlab; ++i) pool.give(blocks[i]);
  EXPECT_EQ(pool.slabCount(), 3u);
  // The second empties too: one spare is enough.
  for (std::size_t i = kPerSlab; i < 2 * kPerSlab; ++i) pool.give(blocks[i]);
  EXPECT_EQ(pool.slabCount(), 2u);
  // Growing again uses the spare before mapping anything.
  std::vector<void*> again;
  for (std::size_t i = 0; i < kPerSlab; ++i) again.push_back(pool.take());
  EXPECT_EQ(pool.slabCount(), 2u);
  again.push_back(pool.take());
  EXPECT_EQ(pool.slabCount(), 3u);
  for (void* block : again) pool.give(block);
  for (std::size_t i = 2 * kPerSlab; i < blocks.size(); ++i) pool.give(blocks[i]);
  EXPECT_EQ(pool.slabCount(), 1u);
  EXPECT_EQ(pool.blocksInUse(), 0u);
}

TEST(PopulatedBlockPoolTest, SlabsStartAtAPageAndDoubleUpToTheLargest) {
  PopulatedBlockPool pool(kBlock);
  std::vector<void*> blocks{pool.take()};
  EXPECT_EQ(pool.slabBytes(), 4096u);  // a queue made at start-up costs a page
  constexpr std::size_t kBlocks = 1000;
  while (blocks.size() < kBlocks) blocks.push_back(pool.take());
  // 4 + 8 + ... + 256 KB, then 256 KB slabs: few mappings, and not much more than is used.
  EXPECT_LE(pool.slabCount(), 8u);
  EXPECT_LT(pool.slabBytes(), 2 * kBlocks * kBlock);
  for (void* block : blocks) pool.give(block);
  EXPECT_EQ(pool.slabCount(), 1u);
}

// The way the event queue uses it: a FIFO that grows in a burst and drains from the front.
TEST(PopulatedBlockPoolTest, ADequeOnThePoolKeepsItsContentsAndGivesTheSlabsBackAsItDrains) {
  PopulatedBlockPool pool(kBlock, kSlab);
  std::deque<std::string, PooledAllocator<std::string>> queue{PooledAllocator<std::string>(pool)};
  std::deque<char, PooledAllocator<char>> bytes{PooledAllocator<char>(pool)};
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) {
    queue.push_back("event " + std::to_string(i) + std::string(40, 'x'));
    const std::string packed = std::to_string(i) + ";";
    bytes.insert(bytes.end(), packed.begin(), packed.end());
  }
  const std::size_t grown = pool.slabCount();
  EXPECT_GT(grown, 10u);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(queue.front(), "event " + std::to_string(i) + std::string(40, 'x'));
    queue.pop_front();
    const std::string expected = std::to_string(i) + ";";
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(expected.size()));
  }
  // Only the slabs of what the empty deques keep (a block each, and a small map), and one
  // spare.
  EXPECT_LE(pool.slabCount(), pool.blocksInUse() + 1);
  EXPECT_LT(pool.slabCount(), grown);
  // A larger request is the heap's, not the pool's.
  PooledAllocator<char> allocator(pool);
  const std::size_t before = pool.blocksInUse();
  char* large = allocator.allocate(kBlock + 1);
  EXPECT_EQ(pool.blocksInUse(), before);
  allocator.deallocate(large, kBlock + 1);
}

}  // namespace
}  // namespace trakelle
