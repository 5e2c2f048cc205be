// StoreView: what the request path and the health service read of the
// credential store. Store implements it; tests use FakeStore
// (credentials/fake_store.h).
//
// Thread safety: every member may be called from any number of threads at
// once, and none waits for a reload pass.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "credentials/errors.h"

namespace morv::credentials {

// The answer a store serves for a credential, built once per generation
// around its header value: the bytes before the value and those after it.
// They may follow from the header's name and the value's length, never from
// the value's bytes, so that they hold no part of the secret.
struct AnswerFrame {
  std::string head;
  std::string tail;
};
using AnswerFraming = std::function<AnswerFrame(std::string_view header_name, size_t value_size)>;

// A credential as a lookup serves it: views of the store's record, valid
// and unchanged for as long as `hold` is kept (null: for the store's life).
struct ServedHeader {
  std::shared_ptr<const void> hold;
  std::string_view name;
  std::string_view value;   // the header value: it holds the credential
  std::string_view answer;  // the value in its AnswerFrame; empty when none is built
};

class StoreView {
 public:
  virtual ~StoreView() = default;

  // The header to inject for a request to destination under binding id.
  // Errors: kind kErrBinding (an unknown id, or a destination that is not the
  // binding's), kErrUnavailable or kErrExpired; their text may describe the
  // binding and is never sent to a client. The output is empty on error.
  virtual base::Error Header(std::string_view binding_id, const config::Identity& destination,
                             ServedHeader* out) const = 0;
  // Whether id is a configured binding (loaded or not).
  virtual bool HasBinding(std::string_view binding_id) const = 0;
  // Not closed, and the first reload pass has ended.
  virtual bool Ready() const = 0;
};

}  // namespace morv::credentials
