// Strict JSON reader for the system's own file formats.
//
// DecodeJsonDocument accepts exactly one RFC 8259 value in valid UTF-8 (the
// whole input is checked first), refuses duplicate object keys and trailing
// data, and keeps numbers as their literal text (an integer literal "-0" comes
// back as "0"). Nesting deeper than kMaxJsonDepth is refused as malformed (no
// valid document of ours nests more than three levels), so neither parsing
// nor destroying a tree can exhaust the stack. Errors are plain errors with
// fixed texts; syntax errors name only a byte offset, never input text, since
// the input may hold a secret. Callers replace them with their own. Pure;
// thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morv::config {

inline constexpr int kMaxJsonDepth = 64;

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // decoded string, or the number's literal text
  std::vector<JsonValue> array;
  std::map<std::string, JsonValue, std::less<>> object;

  // The member under key, or nullptr (also when this is not an object).
  const JsonValue* Find(std::string_view key) const;
};

// The kind of ReadBounded's error when a read failed for want of memory
// (ENOMEM): it says nothing of the input, and the same read may succeed later.
inline constexpr base::Sentinel kErrReadNoMemory{"read: cannot allocate memory"};

// Reads the descriptor to its end but never more than maximum + 1 bytes:
// "input exceeds maximum" past maximum; a read error is returned as is (of
// kind kErrReadNoMemory for ENOMEM). A
// non-blocking descriptor (a pipe or FIFO opened so that a missing writer
// cannot hang the open) is waited on until its writer has written or ended.
// A regular file's reported size only sizes the buffer, up to the limit.
base::Error ReadBounded(int fd, int64_t maximum, std::string* out);

// On error *out is left as a null value.
base::Error DecodeJsonDocument(std::string_view data, JsonValue* out);

// A number written as a base-10 integer within the signed 32-bit range.
bool JsonInt(const JsonValue& value, int32_t* out);

// The object's keys are exactly the listed names.
bool HasOnlyFields(const JsonValue& object, std::initializer_list<std::string_view> fields);

}  // namespace morv::config
