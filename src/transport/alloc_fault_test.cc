// Allocation failures inside the transport's nghttp2 callbacks. This test
// binary replaces the global operator new so that a test can make every
// allocation from a given size up fail, as an address-space limit does.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "transport/grpc_wire.h"
#include "transport/raw_client.h"
#include "transport/test_service.h"

namespace {

// 0: no allocation fails.
std::atomic<size_t> fail_from_bytes{0};

}  // namespace

// operator new and delete are malloc and free underneath, as a pair; GCC's
// check for a free of memory from operator new cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  const size_t limit = fail_from_bytes.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
// The process's operator delete (base/wipe.cc) gives blocks back with free;
// under a sanitizer, whose runtime keeps its own, these take its place.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace morv::transport {
namespace {

using namespace std::chrono_literals;
using testing::kChat;
using testing::NoteBytes;
using testing::ServingFixture;

TEST(AllocationFailureTest, EndsTheStreamWhoseBufferCannotGrow) {
  ServingFixture f;
  f.Start();
  auto raw = RawClient::Connect(f.socket_path);

  // A 3 MiB message arriving in frames: its buffer grows past 1 MiB, which
  // fails, inside nghttp2's data callback.
  const int32_t large = raw->Open(kChat);
  raw->Send(large, RawClient::Frame(std::string(3 << 20, 'x')));
  fail_from_bytes = 1 << 20;
  ASSERT_TRUE(raw->Pump([&] { return raw->response(large).closed; }));
  fail_from_bytes = 0;
  EXPECT_EQ(raw->response(large).close_code, NGHTTP2_INTERNAL_ERROR);
  EXPECT_FALSE(raw->goaway_received());

  // The connection and the process serve on.
  const int32_t next = raw->Open(kChat);
  raw->Send(next, RawClient::Frame(NoteBytes("hello")), 16384, true);
  ASSERT_TRUE(raw->Pump([&] { return raw->response(next).closed; }));
  test::Note answer;
  MessageReader().Feed(raw->response(next).body, [&](std::string_view m) {
    return answer.ParseFromArray(m.data(), static_cast<int>(m.size()));
  });
  EXPECT_EQ(answer.text(), "echo:hello");
  EXPECT_FALSE(raw->goaway_received());
}

}  // namespace
}  // namespace morv::transport
