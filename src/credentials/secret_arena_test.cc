#include "credentials/secret_arena.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morv::credentials {
namespace {

// The VmFlags of the mapping that holds addr, from /proc/self/smaps.
std::vector<std::string> FlagsAt(const void* addr) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &start, &end) == 2 &&
        line.find(':') > line.find(' ')) {
      inside = a >= start && a < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream in(line.substr(8));
      std::vector<std::string> flags;
      for (std::string f; in >> f;) flags.push_back(f);
      return flags;
    }
  }
  return {};
}

bool Has(const std::vector<std::string>& flags, const std::string& flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

int FailLock(const void*, size_t) { return -1; }

// The sanitizers' runtimes replace mlock with one that locks nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMlockLocks = false;
#else
constexpr bool kMlockLocks = true;
#endif

TEST(SecretArena, BlocksAreLockedOutOfDumpsAndWipedOnRelease) {
  int failures = 0;
  SecretArena arena([&] { ++failures; });
  const char* data;
  {
    const SecretArena::Block block = arena.Copy({"Bearer", " ", "tok-123"});
    EXPECT_EQ(block.view(), "Bearer tok-123");
    data = block.view().data();
    const std::vector<std::string> flags = FlagsAt(data);
    EXPECT_TRUE(Has(flags, "dd")) << "not excluded from core dumps";
    // Root (CAP_IPC_LOCK) or a RLIMIT_MEMLOCK of at least the chunk locks it.
    EXPECT_EQ(failures, 0);
    if (kMlockLocks) {
      EXPECT_TRUE(Has(flags, "lo")) << "not locked";
    }
  }
  // The arena keeps its pages mapped: the released block reads as zeros.
  EXPECT_EQ(std::string(data, 14), std::string(14, '\0'));
  // ...and is handed out again.
  const SecretArena::Block again = arena.Copy({"Bearer x"});
  EXPECT_EQ(again.view().data(), data);
}

TEST(SecretArena, RotationsReuseTheSamePages) {
  SecretArena arena(nullptr);
  const size_t sizes[] = {1, 40, 64, 65, 100, 700, 1500, 2048, 2049, 4000, 8199};
  SecretArena::Block held = arena.Copy({"first"});
  // The next generation is made before the previous one goes, as a reload
  // does; the values' sizes vary.
  auto rotate = [&] {
    for (size_t size : sizes) {
      SecretArena::Block next = arena.Copy({std::string(size, 'b')});
      EXPECT_EQ(next.view(), std::string(size, 'b'));
      held = std::move(next);
    }
  };
  rotate();
  const size_t mapped = arena.MappedBytes();
  for (int i = 0; i < 500; ++i) rotate();
  EXPECT_EQ(arena.MappedBytes(), mapped);

  const SecretArena::Block big = arena.Copy({std::string(3 * SecretArena::kChunkBytes, 'c')});
  EXPECT_EQ(big.view(), std::string(3 * SecretArena::kChunkBytes, 'c'));
}

TEST(SecretArena, LockFailureIsReportedOnceAndServesOn) {
  int failures = 0;
  SecretArena arena([&] { ++failures; }, FailLock);
  std::vector<SecretArena::Block> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(arena.Copy({std::string(8192, 'v')}));
  EXPECT_GT(arena.MappedBytes(), SecretArena::kChunkBytes);  // several chunks
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(blocks.back().view(), std::string(8192, 'v'));
  const std::vector<std::string> flags = FlagsAt(blocks.back().view().data());
  EXPECT_TRUE(Has(flags, "dd"));
  EXPECT_FALSE(Has(flags, "lo"));
}

}  // namespace
}  // namespace morv::credentials
