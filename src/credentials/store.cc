// Store construction, publication, usability, status reports and lookups.
#include "credentials/store.h"

#include <fcntl.h>

#include <cstdint>
#include <limits>

#include "credentials/root_safety.h"

namespace morv {

Error NewStore(Config cfg, std::shared_ptr<const Clock> clock, const Logger* logger,
               std::unique_ptr<Store>* out, StoreOptions options) {
  if (Error err = validateConfig(cfg)) return err;
  if (!clock) return bindingError("missing clock");
  UniqueFd root = Store::openRoot(cfg.CredentialRoot);
  if (!root) return unavailableError("credential root is unavailable");
  if (Error err = checkRootSafety(root.get())) return err;
  out->reset(new Store(std::move(cfg), std::move(root), std::move(clock),
                       logger != nullptr ? *logger : DefaultLogger(), options));
  return {};
}

Store::Store(Config cfg, UniqueFd root, std::shared_ptr<const Clock> clock,
             const Logger& logger, StoreOptions options)
    : config_(std::move(cfg)),
      bindings_([this] {
        bindingIndex index(config_.Bindings.size());
        for (size_t i = 0; i < config_.Bindings.size(); ++i) {
          index.emplace(config_.Bindings[i].ID, i);
        }
        return index;
      }()),
      rootPath_(config_.CredentialRoot),
      root_(std::move(root)),
      clock_(std::move(clock)),
      logger_(logger),
      options_(options),
      guards_(config_.Bindings.size()),
      arena_([this] { logger_.Warn("credential_memory", {{"outcome", "not_locked"}}); }),
      current_(config_.Bindings.size()),
      lastStatus_(config_.Bindings.size()) {
  for (std::atomic<Duration>& last : lastStatus_) last.store(kNoStatus, std::memory_order_relaxed);
}

Store::~Store() { Close(); }

UniqueFd Store::openRoot(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void Store::replace(size_t binding, std::shared_ptr<const credential> replacement) {
  current_.Publish(binding, std::move(replacement));
}

void Store::invalidate(size_t binding) { replace(binding, nullptr); }

Duration Store::remainingBefore(Instant deadline) const {
  const Duration untilDeadline = Sub(deadline, clock_->WallNow());
  // Clamped, so that a deadline centuries past cannot wrap into the future.
  if (untilDeadline < std::numeric_limits<Duration>::min() + safetyMargin) {
    return std::numeric_limits<Duration>::min();
  }
  return untilDeadline - safetyMargin;
}

Store::usability Store::entryUsability(const credential& entry) const {
  const Duration remaining = remainingBefore(entry.effectiveDeadline);
  const Duration monotonicNow = clock_->MonotonicNow();
  if (remaining <= 0 || monotonicNow < 0 || monotonicNow >= entry.monotonicLimit) {
    return {false, 0};
  }
  return {true, remaining};
}

void Store::logStatus(size_t binding, bool usable, Duration remaining) const {
  const Duration now = clock_->MonotonicNow();
  std::atomic<Duration>& last = lastStatus_[binding];
  // Within the interval of the last report, or the clock went back past it.
  const auto recent = [&] {
    const Duration at = last.load(std::memory_order_relaxed);
    // now >= at in the second test, so the unsigned difference cannot wrap.
    return at != kNoStatus &&
           (now < at || static_cast<uint64_t>(now) - static_cast<uint64_t>(at) <
                            static_cast<uint64_t>(statusInterval));
  };
  if (recent()) return;
  MutexLock lock(&statusMu_);
  if (recent()) return;
  last.store(now, std::memory_order_relaxed);
  logger_.Info("credential_status", {{"binding_id", config_.Bindings[binding].ID},
                                     {"usable", usable},
                                     {"remaining_seconds", remaining > 0 ? remaining / kSecond : 0}});
}

Error Store::Header(std::string_view id, const Identity& destination, std::string* name,
                    std::string* value) const {
  name->clear();
  value->clear();
  if (closed_) return unavailableError("store is closed");
  const auto found = bindings_.find(id);
  if (found == bindings_.end() || config_.Bindings[found->second].identity != destination) {
    return bindingError("binding does not match destination");
  }
  const size_t binding = found->second;
  const std::shared_ptr<const credential> entry = current_.Load(binding);
  if (!entry) {
    logStatus(binding, false, 0);
    return unavailableError("credential is unavailable");
  }
  const usability state = entryUsability(*entry);
  if (!state.usable) {
    logStatus(binding, false, 0);
    return expiredError();
  }
  logStatus(binding, true, state.remaining);
  *name = entry->headerName;
  *value = entry->header.view();
  return {};
}

bool Store::HasBinding(std::string_view id) const { return bindings_.contains(id); }

bool Store::Ready() const { return !closed_ && loaded_; }

}  // namespace morv
