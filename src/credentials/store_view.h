// StoreView: what the request path and the health service read of the
// credential store. Store implements it; tests use FakeStore
// (credentials/fake_store.h).
//
// Thread safety: every member may be called from any number of threads at
// once, and none waits for a reload pass.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "credentials/errors.h"

namespace morv::credentials {

class StoreView {
 public:
  virtual ~StoreView() = default;

  // The header to inject for a request to destination under binding id.
  // Errors: kind kErrBinding (an unknown id, or a destination that is not the
  // binding's), kErrUnavailable or kErrExpired; their text may describe the
  // binding and is never sent to a client. Both outputs are empty on error.
  virtual base::Error Header(std::string_view binding_id, const config::Identity& destination,
                             std::string* name, std::string* value) const = 0;
  // Whether id is a configured binding (loaded or not).
  virtual bool HasBinding(std::string_view binding_id) const = 0;
  // Not closed, and the first reload pass has ended.
  virtual bool Ready() const = 0;
};

}  // namespace morv::credentials
