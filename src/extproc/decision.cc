#include "extproc/decision.h"

#include "extproc/headers.h"
#include "extproc/query_guard.h"

namespace morv::extproc {

using envoy::service::ext_proc::v3::HttpHeaders;

namespace {

// An immediate answer never changes: built once, shared with every call.
template <int HttpStatus>
Response Immediate() {
  static const std::string kBytes = ImmediateResponse(HttpStatus);
  return {.shared = {nullptr, kBytes}};
}

}  // namespace

Decider::Decider(const credentials::StoreView* store, const log::Logger* logger,
                 DecisionMetrics* metrics)
    : store_(store),
      logger_(logger != nullptr ? logger : &log::DefaultLogger()),
      metrics_(metrics) {}

Response Decider::Decide(const transport::Metadata& metadata, const HttpHeaders* headers) const {
  std::string_view id;
  config::Identity destination;
  const bool trusted = TrustedBinding(metadata, &id, &destination);
  // The loggable ID only feeds the log line: skip the store's lookup when
  // the line would be dropped anyway.
  const std::string_view loggable = logger_->Enabled(log::kLevelInfo)
                                        ? LoggableBindingId(id, trusted)
                                        : std::string_view("unknown");

  // The query guard runs before the metadata is judged: a request without a
  // path or with a credential in its query is refused whatever it names.
  if (const base::Error verdict = RejectCredentialQuery(headers)) {
    const bool missing = verdict.Is(kErrMissingPath);
    Count(id, trusted, missing ? Outcome::kMissingPath : Outcome::kQueryRefused);
    Log(loggable, "denied", missing ? "missing_path" : "query_credentials");
    return Immediate<400>();
  }
  if (!trusted) {
    Count(id, trusted, Outcome::kInvalidMetadata);
    Log("unknown", "denied", "invalid_metadata");
    return Immediate<403>();
  }
  if (store_ == nullptr) {
    Count(id, trusted, Outcome::kUnavailable);
    Log(loggable, "unavailable", "store_unavailable");
    return Immediate<503>();
  }

  credentials::ServedHeader served;
  const base::Error err = store_->Header(id, destination, &served);
  // The store's error text may describe the binding; it goes nowhere.
  if (!err) {
    Count(id, trusted, Outcome::kInjected);
    Log(id, "injected", "ok");
    if (served.answer.empty()) return {.owned = BuildMutation(served.name, served.value)};
    return {.shared = {std::move(served.hold), served.answer}};
  }
  if (err.Is(config::kErrBinding)) {
    Count(id, trusted, Outcome::kDestinationRefused);
    Log(loggable, "denied", "binding");
    return Immediate<403>();
  }
  Count(id, trusted, Outcome::kUnavailable);
  if (err.Is(credentials::kErrUnavailable)) {
    Log(id, "unavailable", "credential_unavailable");
    return Immediate<503>();
  }
  if (err.Is(credentials::kErrExpired)) {
    Log(id, "unavailable", "credential_expired");
    return Immediate<503>();
  }
  Log(loggable, "unavailable", "store_failure");
  return Immediate<503>();
}

void Decider::CountInvalidMessage(const transport::Metadata& metadata) const {
  if (metrics_ == nullptr) return;
  std::string_view id;
  config::Identity destination;
  const bool trusted = TrustedBinding(metadata, &id, &destination);
  Count(id, trusted, Outcome::kInvalidMessage);
}

std::string_view Decider::LoggableBindingId(std::string_view binding_id, bool trusted) const {
  if (trusted && store_ != nullptr && store_->HasBinding(binding_id)) return binding_id;
  return "unknown";
}

void Decider::Log(std::string_view binding_id, std::string_view outcome,
                  std::string_view reason) const {
  logger_->Info("credential_injection",
                {{"binding_id", binding_id}, {"outcome", outcome}, {"reason", reason}});
}

bool TrustedBinding(const transport::Metadata& metadata, std::string_view* binding_id,
                    config::Identity* destination) {
  if (metadata.empty()) return false;
  std::string_view id, service, ns, partition;
  if (!SingleMetadata(metadata, kBindingKey, &id) ||
      !SingleMetadata(metadata, kServiceKey, &service) ||
      !SingleMetadata(metadata, kNamespaceKey, &ns) ||
      !SingleMetadata(metadata, kPartitionKey, &partition)) {
    return false;
  }
  *binding_id = id;
  destination->service.assign(service);
  destination->namespace_name.assign(ns);
  destination->partition.assign(partition);
  return true;
}

// The transport delivers metadata keys lower-cased and every key asked for
// here is lower-case, so the lookup needs no case folding.
bool SingleMetadata(const transport::Metadata& metadata, std::string_view key,
                    std::string_view* value) {
  std::string_view first;
  if (metadata.Find(key, &first) != 1) return false;
  *value = first;
  return true;
}

}  // namespace morv::extproc
