/*
 * Builds errors as values: the decorating methods work on a copy and leave their source unchanged.
 * Identities are compared by sentinel address, so two sentinels with equal text stay distinct.
 */
#include "base/error.h"

#include <algorithm>

namespace morv::base {

Error Error::New(std::string text) {
  Error e;
  e.present_ = true;
  e.text_ = std::move(text);
  return e;
}

Error Error::Of(const Sentinel& sentinel) {
  Error e = New(std::string(sentinel.text));
  e.identities_.push_back(&sentinel);
  return e;
}

Error Error::Wrap(const Sentinel& kind, std::string_view message) {
  return Of(kind).Suffixed(message);
}

Error Error::Join(const std::vector<Error>& errors) {
  Error joined;
  for (const Error& e : errors) {
    if (e.ok()) continue;
    // present_ and not the text decides on the newline, so an earlier error with an empty text
    // still gets its own line.
    if (joined.present_) joined.text_ += '\n';
    joined.present_ = true;
    joined.text_ += e.text_;
    for (const Sentinel* s : e.identities_) {
      if (std::find(joined.identities_.begin(), joined.identities_.end(), s) ==
          joined.identities_.end()) {
        joined.identities_.push_back(s);
      }
    }
  }
  return joined;
}

bool Error::Is(const Sentinel& identity) const {
  return std::find(identities_.begin(), identities_.end(), &identity) != identities_.end();
}

Error Error::Prefixed(std::string_view context) const {
  Error e = *this;
  // Both inserts go to the front, so the separator goes in before the context it follows.
  e.text_.insert(0, ": ");
  e.text_.insert(0, context);
  return e;
}

Error Error::Suffixed(std::string_view message) const {
  Error e = *this;
  e.text_ += ": ";
  e.text_ += message;
  return e;
}

}  // namespace morv::base
