// FakeStore: a StoreView with scripted answers, for tests, benchmarks and
// fuzz targets of what reads the store.
//
// By default every lookup succeeds with `name: value` and no prebuilt
// answer (set `prebuilt` for one), no binding is known and the store is not
// ready. `answer`, when set, decides each lookup first:
// an error it returns is the lookup's. Set the members before the fake is
// shared; afterwards only `ready` may change, and `lookups` counts calls
// from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "credentials/store_view.h"

namespace morv::credentials {

class FakeStore final : public StoreView {
 public:
  using Answer =
      std::function<base::Error(std::string_view binding_id, const config::Identity& destination)>;

  base::Error Header(std::string_view binding_id, const config::Identity& destination,
                     ServedHeader* out) const override {
    *out = {};
    ++lookups;
    if (answer) {
      if (base::Error err = answer(binding_id, destination)) return err;
    }
    out->name = header_name;
    out->value = header_value;
    out->answer = prebuilt;
    return {};
  }
  bool HasBinding(std::string_view binding_id) const override { return known.contains(binding_id); }
  bool Ready() const override { return ready.load(); }

  Answer answer;
  std::string header_name = "authorization";
  std::string header_value = "Bearer fake-credential";
  std::string prebuilt;  // the served answer; empty: none is built
  std::set<std::string, std::less<>> known;
  std::atomic<bool> ready{false};
  mutable std::atomic<int> lookups{0};
};

}  // namespace morv::credentials
