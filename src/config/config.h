// The processor configuration: records, parse and validation.
//
// ParseConfig reads one strict JSON document (at most configMaxBytes) and
// returns a validated Config or an error of kind ErrBinding whose message is
// "invalid configuration" or "duplicate binding". Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morv {

inline constexpr int64_t configMaxBytes = 1048576;

// The destination identity of a request or a binding; equal when all three
// fields are equal byte for byte.
struct Identity {
  std::string Service;
  std::string namespace_name;
  std::string Partition;
  bool operator==(const Identity&) const = default;
};

struct Binding {
  std::string ID;
  Identity identity;
  std::string File;
  std::string HeaderName;
  std::string HeaderScheme;
  bool operator==(const Binding&) const = default;
};

struct Config {
  int32_t SchemaVersion = 0;
  std::string CredentialRoot;
  std::vector<Binding> Bindings;
};

// The kind of every configuration fault, and of a lookup whose binding is
// not configured or does not match its destination.
inline constexpr Sentinel ErrBinding{"credential binding error"};

// "credential binding error: <message>", kind ErrBinding.
Error bindingError(std::string_view message);

// Reads the whole configuration from the descriptor (not closed here).
Error ParseConfig(int fd, Config* out);
// The same on bytes already in memory.
Error ParseConfigBytes(std::string_view data, Config* out);

// Whole-file rules; namespaces and partitions are checked only when not empty.
Error validateConfig(const Config& cfg);

bool validBinding(const Binding& binding);
bool validFilename(std::string_view filename);
bool validScopePart(std::string_view value);
void normalizeDefaultScopes(Config& cfg);

}  // namespace morv
