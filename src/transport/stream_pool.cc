#include "transport/stream_pool.h"

#include <new>
#include <utility>

#include <sanitizer/asan_interface.h>

#include "transport/stream.h"

namespace morv::transport {

// Spare storage is what `new Stream` returns, so `delete` of a stream made in
// it is the ordinary one.
static_assert(alignof(Stream) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

StreamPool::StreamPool() { spares_.reserve(kMaxSpares); }

StreamPool::~StreamPool() {
  for (Spare& spare : spares_) {
    ASAN_UNPOISON_MEMORY_REGION(spare.storage, sizeof(Stream));
    ::operator delete(spare.storage);
  }
}

std::unique_ptr<Stream> StreamPool::Make(Connection& connection, int32_t id) {
  if (spares_.empty()) return std::make_unique<Stream>(connection, id, Metadata());
  Spare spare = std::move(spares_.back());
  spares_.pop_back();
  ASAN_UNPOISON_MEMORY_REGION(spare.storage, sizeof(Stream));
  try {
    return std::unique_ptr<Stream>(new (spare.storage)
                                       Stream(connection, id, std::move(spare.metadata)));
  } catch (...) {
    ::operator delete(spare.storage);
    throw;
  }
}

void StreamPool::Recycle(std::unique_ptr<Stream> stream) noexcept {
  if (stream == nullptr || spares_.size() == kMaxSpares) return;  // freed as usual
  Metadata metadata = std::move(stream->metadata_);
  Stream* storage = stream.release();
  storage->~Stream();
  ASAN_POISON_MEMORY_REGION(storage, sizeof(Stream));
  metadata.Clear();
  if (metadata.capacity_bytes() > kMaxKeptMetadataBytes) metadata = Metadata();
  spares_.push_back({storage, std::move(metadata)});  // within the reserved capacity
}

}  // namespace morv::transport
