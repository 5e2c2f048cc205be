#include "metrics/gzip.h"

namespace morv::metrics {
namespace {

// A window of 2^15 bytes; 16 more asks zlib for the gzip header and trailer.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;

}  // namespace

base::Error Gzip::Create(std::unique_ptr<Gzip>* out) {
  std::unique_ptr<Gzip> gzip(new Gzip());
  if (deflateInit2(&gzip->stream_, Z_BEST_SPEED, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Error::New("gzip: out of memory");
  }
  *out = std::move(gzip);
  return {};
}

Gzip::~Gzip() { deflateEnd(&stream_); }

void Gzip::Add(std::string_view input, bool last, std::string* out) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
  const int flush = last ? Z_FINISH : Z_NO_FLUSH;
  // deflate yields at most a little more than its input, so each round
  // grows `out` by about the input's size.
  const size_t room = deflateBound(&stream_, static_cast<uLong>(input.size()));
  int result = Z_OK;
  do {
    const size_t start = out->size();
    out->resize(start + room);
    stream_.next_out = reinterpret_cast<Bytef*>(out->data() + start);
    stream_.avail_out = static_cast<uInt>(room);
    result = deflate(&stream_, flush);
    out->resize(start + room - stream_.avail_out);
  } while (stream_.avail_out == 0 || (last && result == Z_OK));
}

}  // namespace morv::metrics
