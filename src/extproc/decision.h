// Decider: the ext_proc decision for one request-headers message, as plain
// code over the stream's metadata and the request's headers. It answers with
// a header mutation that swaps the client's credential headers for the
// binding's, or with an immediate 400, 403 or 503, and logs exactly one
// "credential_injection" event per answer.
//
// Which credential is injected is decided by four gRPC metadata entries of
// the stream, never by the HTTP request itself.
//
// With DecisionMetrics it also counts each answer by binding and outcome
// (decision_metrics.h); without them it counts nothing.
//
// A Decider is immutable after construction and decides for any number of
// threads at once; it takes no locks. It reads the store only through
// StoreView, which is safe for concurrent calls.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "credentials/store_view.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "extproc/decision_metrics.h"
#include "extproc/metadata_keys.h"
#include "log/logger.h"
#include "transport/call.h"

namespace morv::extproc {

// One serialized ProcessingResponse: the store's prebuilt answer, shared
// with it, or bytes of its own.
struct Response {
  transport::SharedMessage shared = {};  // bytes empty: the answer is `owned`
  std::string owned = {};

  std::string_view bytes() const { return shared.bytes.empty() ? owned : shared.bytes; }
};

class Decider {
 public:
  // A decider reading `store` (may be null: requests that pass the query
  // guard with valid metadata then get 503) and logging to `logger` (null:
  // the process default logger). Neither is owned; both must outlive it.
  // `metrics` (null: nothing is counted) is not owned either.
  Decider(const credentials::StoreView* store, const log::Logger* logger,
          DecisionMetrics* metrics = nullptr);

  // The ProcessingResponse for one request-headers message (whose
  // HttpHeaders may be null), after logging the decision. Never fails. A
  // header mutation is the store's prebuilt answer when it has one, else
  // built here.
  Response Decide(const transport::Metadata& metadata,
                  const envoy::service::ext_proc::v3::HttpHeaders* headers) const;

  // Null when nothing is counted.
  DecisionMetrics* metrics() const { return metrics_; }
  // Counts a stream ended for an invalid message (metrics() not null).
  void CountInvalidMessage(const transport::Metadata& metadata) const;

 private:
  // The ID when it is trusted and the store knows it, else "unknown", so that
  // arbitrary text sent as a binding ID stays out of the log.
  std::string_view LoggableBindingId(std::string_view binding_id, bool trusted) const;
  void Log(std::string_view binding_id, std::string_view outcome, std::string_view reason) const;
  // Counts under the binding the metadata names, when trusted.
  void Count(std::string_view binding_id, bool trusted, Outcome outcome) const {
    if (metrics_ == nullptr) return;
    if (trusted) {
      metrics_->Count(binding_id, outcome);
    } else {
      metrics_->CountUnknown(outcome);
    }
  }

  const credentials::StoreView* store_;  // null: every lookup is unavailable
  const log::Logger* logger_;
  DecisionMetrics* metrics_;  // null: nothing is counted
};

// The binding ID and destination named by the metadata. Trusted only when
// each of the four keys holds exactly one value (which may be empty); the
// outputs are written only then. Nothing is trimmed or validated here.
bool TrustedBinding(const transport::Metadata& metadata, std::string_view* binding_id,
                    config::Identity* destination);

// The value of a lower-case key holding exactly one value.
bool SingleMetadata(const transport::Metadata& metadata, std::string_view key,
                    std::string_view* value);

}  // namespace morv::extproc
