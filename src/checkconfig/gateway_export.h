// The terminating-gateway export as check-config reads it.
//
// The export is the gateway's own format, read leniently: one JSON object (or
// null) of at most kGatewayConfigMaxBytes, keys matched to the fields below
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

// The same bound as the processor configuration's: an export lists as many
// services as the processor has bindings, and more.
inline constexpr int64_t kGatewayConfigMaxBytes = int64_t{64} << 20;

struct GatewayCredential {
  std::string mode;
  std::string binding_id;
};

struct GatewayService {
  std::string name;
  std::string namespace_name;
  std::string partition;
  std::optional<GatewayCredential> credential;
};

struct GatewayCredentialInjection {
  std::string uds_path;
  std::string message_timeout;
};

struct GatewayExport {
  std::string kind;
  std::optional<GatewayCredentialInjection> credential_injection;
  std::vector<GatewayService> services;
};

// Reads the export at path. Errors: "open gateway config: <error>" (the open
// failure, e.g. "open /x: no such file or directory"), and "invalid gateway
// config" for every read, size, syntax, type or trailing-data fault, followed
// by the file's own fault when it is unfit (config::ReadDocumentFile: "...: is
// a directory", "...: is not a regular file", "...: is larger than the
// 1048576-byte limit (<size> bytes)"). A pipe or FIFO is read to its writer's
// end; one with no writer is empty, and therefore unfit, at once.
base::Error ReadGatewayConfig(const std::string& path, GatewayExport* out);

// Decodes the export from bytes already in memory (size not checked here).
// Fails with "invalid gateway config".
base::Error DecodeGatewayExport(std::string_view data, GatewayExport* out);

// With in positioned after the first value: success at the end of the input
// (JSON whitespace aside), "trailing data" when one more complete value
// follows, a syntax error otherwise.
base::Error RequireJsonEof(std::istream& in);

}  // namespace morv::checkconfig
