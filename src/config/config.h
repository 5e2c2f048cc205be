// The processor configuration: records, parse and validation.
//
// ParseConfig reads one strict JSON document (at most kConfigMaxBytes) and
// returns a validated Config or an error of kind kErrBinding whose message is
// "invalid configuration" or "duplicate binding". Read from a file, an
// unfit file's own fault follows the first (config_file.h: a directory, not
// a regular file, over the limit); a fault inside the JSON never names more.
// Pure; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morv::config {

// 64 MiB: room for 100,000 bindings with long names, and a bound on what a
// mistaken path (a log, an image) costs to refuse.
inline constexpr int64_t kConfigMaxBytes = int64_t{64} << 20;

// The destination identity of a request or a binding; equal when all three
// fields are equal byte for byte.
struct Identity {
  std::string service;
  std::string namespace_name;
  std::string partition;
  bool operator==(const Identity&) const = default;
};

struct Binding {
  std::string id;
  Identity identity;
  std::string file;
  std::string header_name;
  std::string header_scheme;
  bool operator==(const Binding&) const = default;
};

struct Config {
  int32_t schema_version = 0;
  std::string credential_root;
  std::vector<Binding> bindings;
};

// The kind of every configuration fault, and of a lookup whose binding is
// not configured or does not match its destination.
inline constexpr base::Sentinel kErrBinding{"credential binding error"};

// "credential binding error: <message>", kind kErrBinding.
base::Error BindingError(std::string_view message);

// Reads the whole configuration from the descriptor (not closed here).
base::Error ParseConfig(int fd, Config* out);
// The same on bytes already in memory.
base::Error ParseConfigBytes(std::string_view data, Config* out);

// Whole-file rules; namespaces and partitions are checked only when not empty.
base::Error ValidateConfig(const Config& cfg);

bool ValidBinding(const Binding& binding);
bool ValidFilename(std::string_view filename);
bool ValidScopePart(std::string_view value);

// The headers a binding may inject: `authorization` with the scheme "Bearer"
// or "apikey", the others with no scheme. Every answer that injects one also
// strips them all from the client's request.
inline constexpr std::array<std::string_view, 4> kCredentialHeaders = {
    "authorization", "x-goog-api-key", "x-api-key", "api-key"};

// An empty namespace or partition means "default": the rule for the
// configuration and for the gateway export that check-config compares it with.
inline constexpr std::string_view kDefaultScope = "default";
void NormalizeScope(Identity* identity);
void NormalizeDefaultScopes(Config& cfg);

// The destination as one key, its parts joined by NUL bytes: two valid
// destinations are equal exactly when their keys are.
std::string DestinationKey(const Identity& identity);

}  // namespace morv::config
