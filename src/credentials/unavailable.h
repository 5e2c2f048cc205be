// Why a binding serves no credential, as the reload pass decided it: the
// "reason" of the credential_unavailable line and of the
// morv_credential_unavailable_reason series. Short words that name a cause,
// never a value.
#pragma once

#include <cstdint>
#include <string_view>

namespace morv::credentials {

enum class Unavailable : uint8_t {
  kNone,       // served
  kNotLoaded,  // no pass has judged the binding yet
  kMissing,
  kUnsafeMode,
  kUnsafeOwner,
  kNotRegularFile,
  kTooLarge,
  kInvalidEnvelope,
  kKvVersionRollback,
  kSameVersionChanged,
  kExpired,
  kDeadlineMargin,
  kUnreadable,
  kRootUnavailable,
  kClockUnavailable,
};

// The reason's name; empty for kNone.
constexpr std::string_view UnavailableName(Unavailable reason) {
  constexpr std::string_view kNames[] = {"",
                                         "not_loaded",
                                         "missing",
                                         "unsafe_mode",
                                         "unsafe_owner",
                                         "not_regular_file",
                                         "too_large",
                                         "invalid_envelope",
                                         "kv_version_rollback",
                                         "same_version_changed",
                                         "expired",
                                         "deadline_margin",
                                         "unreadable",
                                         "root_unavailable",
                                         "clock_unavailable"};
  return kNames[static_cast<size_t>(reason)];
}

}  // namespace morv::credentials
