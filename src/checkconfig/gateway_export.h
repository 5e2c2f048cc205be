// The terminating-gateway export as check-config reads it.
//
// The export is the gateway's own format, read leniently: one JSON object (or
// null) of at most gatewayConfigMaxBytes, keys matched to the fields below
// without regard to ASCII letter case, unknown keys ignored at every level,
// the later of two equal keys winning (an object or list value replaces the
// earlier one whole), null leaving a string as it is and an object absent or
// a list empty, a value of the wrong JSON type refused, and every byte of
// invalid UTF-8 read as U+FFFD. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morv::checkconfig {

inline constexpr int64_t gatewayConfigMaxBytes = 1048576;

struct gatewayCredential {
  std::string Mode;
  std::string BindingID;
};

struct gatewayService {
  std::string Name;
  std::string namespace_name;
  std::string Partition;
  std::optional<gatewayCredential> Credential;
};

struct gatewayCredentialInjection {
  std::string UDSPath;
  std::string MessageTimeout;
};

struct gatewayExport {
  std::string Kind;
  std::optional<gatewayCredentialInjection> CredentialInjection;
  std::vector<gatewayService> Services;
};

// Reads the export at path. Errors: "open gateway config: %w" (the open
// failure, e.g. "open /x: no such file or directory"), and "invalid gateway
// config" for every read, size, syntax, type or trailing-data fault. A pipe
// or FIFO is read to its writer's end; one with no writer is empty, and
// therefore invalid, at once.
Error readGatewayConfig(const std::string& path, gatewayExport* out);

// Decodes the export from bytes already in memory (size not checked here).
// Fails with "invalid gateway config".
Error decodeGatewayExport(std::string_view data, gatewayExport* out);

// With in positioned after the first value: success at the end of the input
// (JSON whitespace aside), "trailing data" when one more complete value
// follows, a syntax error otherwise.
Error requireJSONEOF(std::istream& in);

}  // namespace morv::checkconfig
