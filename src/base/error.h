// Error values: a text plus the set of identities (kinds and sentinels) it
// carries. Wrapping prepends or appends text and keeps the identities; joining
// unions them. Callers decide by identity (Is), never by text.
//
// A default-constructed Error is "no error". Errors are plain values and may
// be copied between threads freely.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace morv::base {

// A fixed, shared error identity. Identity is the object's address, so every
// sentinel is a single inline constant.
struct Sentinel {
  std::string_view text;
};

// Cancellation of a stop context and the end of a deadline.
inline constexpr Sentinel kErrCanceled{"context canceled"};
inline constexpr Sentinel kErrDeadlineExceeded{"context deadline exceeded"};

class Error {
 public:
  Error() = default;  // no error

  // A plain error with the given text and no identity.
  static Error New(std::string text);
  // The sentinel itself: its text, carrying its identity.
  static Error Of(const Sentinel& sentinel);
  // "<kind>: <message>" of a sentinel and a message, e.g. "credential unavailable: x".
  static Error Wrap(const Sentinel& kind, std::string_view message);
  // One error holding every given error (none are skipped unless "no error"),
  // texts separated by newlines; matches every identity any of them holds.
  // Returns "no error" when every input is "no error".
  static Error Join(const std::vector<Error>& errors);

  bool ok() const { return !present_; }
  explicit operator bool() const { return present_; }
  const std::string& text() const { return text_; }

  bool Is(const Sentinel& identity) const;

  // "context: text", identities kept.
  Error Prefixed(std::string_view context) const;
  // "text: message", identities kept.
  Error Suffixed(std::string_view message) const;

 private:
  bool present_ = false;
  std::string text_;
  std::vector<const Sentinel*> identities_;
};

}  // namespace morv::base
