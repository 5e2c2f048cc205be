// StreamPool: the Stream objects of one loop, kept for reuse. A loop pass
// opens and closes streams by the hundred, more than the allocator's
// per-thread cache holds of one size; the pool keeps up to kMaxSpares ended
// streams' storage and metadata buffers and hands them to the next streams.
//
// A stream still starts from its constructor and ends through its destructor:
// only the memory is reused. What a stream wipes when it ends it wipes here
// too; the metadata buffers go back emptied, keeping their capacity (a large
// one is freed). Spare storage is poisoned for AddressSanitizer, so a stale
// pointer into it still faults in sanitizer builds.
//
// Loop thread only. It outlives the streams it made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "transport/call.h"

namespace morv::transport {

class Connection;
class Stream;

class StreamPool {
 public:
  static constexpr size_t kMaxSpares = 256;
  // Metadata buffers larger than this are freed rather than kept.
  static constexpr size_t kMaxKeptMetadataBytes = 1024;

  StreamPool();
  ~StreamPool();
  StreamPool(const StreamPool&) = delete;
  StreamPool& operator=(const StreamPool&) = delete;

  // A new stream, in spare storage when there is some.
  std::unique_ptr<Stream> Make(Connection& connection, int32_t id);
  // Ends the stream (its destructor runs here) and keeps its memory.
  void Recycle(std::unique_ptr<Stream> stream) noexcept;

  size_t spares() const { return spares_.size(); }

 private:
  struct Spare {
    void* storage;  // sizeof(Stream) bytes from ::operator new, no object in it
    Metadata metadata;
  };
  std::vector<Spare> spares_;
};

}  // namespace morv::transport
