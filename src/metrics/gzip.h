// Gzip: a gzip stream (RFC 1952) compressed a part at a time, for answers
// that are produced as they are sent.
//
// Fast compression (level 1): a scrape's text is repetitive enough that
// higher levels gain little for several times the CPU. The state takes
// about 256 KiB, freed with the object. One thread at a time.
#pragma once

#include <zlib.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morv::metrics {

class Gzip {
 public:
  // Fails only for want of memory.
  static base::Error Create(std::unique_ptr<Gzip>* out);
  ~Gzip();
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // Compresses `input` and appends what it yields to `out`; `last` ends the
  // stream (its trailer then follows).
  void Add(std::string_view input, bool last, std::string* out);

 private:
  Gzip() = default;

  z_stream stream_{};
};

}  // namespace morv::metrics
