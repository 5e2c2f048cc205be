// EnvelopeJson: the text of a credential envelope file, as the rotation
// agent writes it, for tests that put envelopes on disk or parse them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morv::testkit {

// A rotation deadline far beyond any test's clock.
inline constexpr std::string_view kFarDeadline = "2099-01-01T00:00:00Z";

// The envelope of one credential version. The value is written as given,
// without JSON escaping, so that a test can put escapes or bad bytes in it.
std::string EnvelopeJson(int64_t kv_version, std::string_view value,
                         std::string_view deadline = kFarDeadline, std::string_view expiry = "");

}  // namespace morv::testkit
