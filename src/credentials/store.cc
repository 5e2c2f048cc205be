// Store construction, publication, usability, status reports and lookups.
#include "credentials/store.h"

#include <fcntl.h>

#include <cstdint>
#include <limits>

#include "credentials/root_safety.h"

namespace morv::credentials {

base::Error NewStore(config::Config cfg, std::shared_ptr<const base::Clock> clock,
                     const log::Logger* logger, std::unique_ptr<Store>* out, StoreOptions options) {
  if (base::Error err = config::ValidateConfig(cfg)) return err;
  if (!clock) return config::BindingError("missing clock");
  base::UniqueFd root = Store::OpenRoot(cfg.credential_root);
  if (!root) return UnavailableError("credential root is unavailable");
  if (base::Error err = CheckRootSafety(root.get())) return err;
  out->reset(new Store(std::move(cfg), std::move(root), std::move(clock),
                       logger != nullptr ? *logger : log::DefaultLogger(), options));
  return {};
}

namespace {

std::unique_ptr<const Snapshot> SnapshotOf(std::vector<config::Binding> bindings) {
  std::vector<std::shared_ptr<ServedBinding>> served;
  served.reserve(bindings.size());
  for (config::Binding& b : bindings)
    served.push_back(std::make_shared<ServedBinding>(std::move(b)));
  return std::make_unique<const Snapshot>(std::move(served));
}

}  // namespace

Store::Store(config::Config cfg, base::UniqueFd root, std::shared_ptr<const base::Clock> clock,
             const log::Logger& logger, StoreOptions options)
    : clock_(std::move(clock)),
      logger_(logger),
      options_(options),
      root_path_(cfg.credential_root),
      root_(std::move(root)),
      guards_(cfg.bindings.size()),
      arena_([this] {
        logger_.Warn("credential_memory", {{"outcome", "not_locked"}});
      }),
      current_(SnapshotOf(std::move(cfg.bindings))),
      config_last_success_unix_nanos_(base::UnixNanos(clock_->WallNow())) {}

Store::~Store() { Close(); }

base::UniqueFd Store::OpenRoot(const std::string& path) {
  return base::UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

base::Duration Store::RemainingBefore(base::Instant deadline, base::Instant wall) {
  const base::Duration until_deadline = base::Sub(deadline, wall);
  // Clamped, so that a deadline centuries past cannot wrap into the future.
  if (until_deadline < std::numeric_limits<base::Duration>::min() + kSafetyMargin) {
    return std::numeric_limits<base::Duration>::min();
  }
  return until_deadline - kSafetyMargin;
}

Store::Usability Store::EntryUsability(const Credential& entry, const Now& now) {
  const base::Duration remaining = RemainingBefore(entry.effective_deadline, now.wall);
  const base::Duration monotonic_now = now.monotonic;
  if (remaining <= 0 || monotonic_now < 0 || monotonic_now >= entry.monotonic_limit) {
    return {false, 0};
  }
  return {true, remaining};
}

void Store::LogStatus(const ServedBinding& binding, bool usable, base::Duration remaining,
                      base::Duration now) const {
  std::atomic<base::Duration>& last = binding.last_status;
  // Within the interval of the last report, or the clock went back past it.
  const auto recent = [&] {
    const base::Duration at = last.load(std::memory_order_relaxed);
    // now >= at in the second test, so the unsigned difference cannot wrap.
    return at != ServedBinding::kNoStatus &&
           (now < at || static_cast<uint64_t>(now) - static_cast<uint64_t>(at) <
                            static_cast<uint64_t>(kStatusInterval));
  };
  if (recent()) return;
  base::MutexLock lock(&status_mu_);
  if (recent()) return;
  last.store(now, std::memory_order_relaxed);
  logger_.Info("credential_status",
               {{"binding_id", binding.binding().id},
                {"usable", usable},
                {"remaining_seconds", remaining > 0 ? remaining / base::kSecond : 0}});
}

base::Error Store::Header(std::string_view id, const config::Identity& destination,
                          ServedHeader* out) const {
  *out = {};
  if (closed_) return UnavailableError("store is closed");
  const auto snapshot = current_.Read();
  const size_t found = snapshot->Find(id);
  if (found == Snapshot::kNone || snapshot->at(found).binding().identity != destination) {
    return config::BindingError("binding does not match destination");
  }
  const ServedBinding& binding = snapshot->at(found);
  std::shared_ptr<const Credential> entry = binding.Load();
  if (!entry) {
    LogStatus(binding, false, 0);
    return UnavailableError("credential is unavailable");
  }
  const Now now = ReadNow();  // one reading for the judgement and its report
  const Usability state = EntryUsability(*entry, now);
  if (!state.usable) {
    LogStatus(binding, false, 0, now.monotonic);
    return ExpiredError();
  }
  LogStatus(binding, true, state.remaining, now.monotonic);
  out->name = entry->header_name;
  out->value = entry->header_value();
  out->answer = entry->answer.view();
  out->hold = std::move(entry);
  return {};
}

bool Store::HasBinding(std::string_view id) const {
  return current_.Read()->Find(id) != Snapshot::kNone;
}

bool Store::Ready() const { return !closed_ && loaded_; }

ServedBindings StoreStats::Served() const {
  ServedBindings count{.configured = bindings.size()};
  for (const BindingStats& binding : bindings) count.served += binding.served ? 1 : 0;
  return count;
}

ServedBindings Store::Served() const {
  const auto snapshot = current_.Read();
  ServedBindings count{.configured = snapshot->size()};
  if (closed_) return count;
  const Now now = ReadNow();
  for (size_t i = 0; i < snapshot->size(); ++i) {
    const std::shared_ptr<const Credential> entry = snapshot->at(i).Load();
    if (entry && EntryUsability(*entry, now).usable) ++count.served;
  }
  return count;
}

StoreStats Store::Stats() const {
  StoreStats stats;
  {
    const auto snapshot = current_.Read();
    stats.bindings.resize(snapshot->size());
    const bool open = !closed_;
    for (size_t i = 0; i < snapshot->size(); ++i) {
      const ServedBinding& binding = snapshot->at(i);
      BindingStats& b = stats.bindings[i];
      b.id = binding.binding().id;
      const std::shared_ptr<const Credential> entry = open ? binding.Load() : nullptr;
      if (entry && EntryUsability(*entry).usable) {
        b.served = true;
        b.deadline_unix_seconds = static_cast<double>(entry->effective_deadline.unix_seconds) +
                                  static_cast<double>(entry->effective_deadline.nanos) * 1e-9;
        b.kv_version = entry->kv_version;
      } else {
        Unavailable reason = binding.unavailable.load(std::memory_order_relaxed);
        // Served at the last pass, judged out since: the pass to come says so.
        if (reason == Unavailable::kNone) {
          reason = entry ? Lapse(entry->effective_deadline) : Unavailable::kNotLoaded;
        }
        b.unavailable_reason = UnavailableName(reason);
      }
      b.rotations = binding.rotations.load(std::memory_order_relaxed);
      for (size_t o = 0; o < kReloadOutcomes; ++o) {
        b.reloads[o] = binding.reloads[o].load(std::memory_order_relaxed);
      }
    }
  }
  stats.passes = passes_.load(std::memory_order_relaxed);
  stats.last_pass_end_unix_seconds =
      static_cast<double>(last_pass_end_unix_nanos_.load(std::memory_order_relaxed)) * 1e-9;
  stats.last_pass_seconds =
      static_cast<double>(last_pass_nanos_.load(std::memory_order_relaxed)) * 1e-9;
  stats.watcher_overflows = watcher_overflows_.load(std::memory_order_relaxed);
  stats.config = {
      .applied = config_reloads_applied_.load(std::memory_order_relaxed),
      .rejected = config_reloads_rejected_.load(std::memory_order_relaxed),
      .last_successful = config_last_successful_.load(std::memory_order_relaxed),
      .last_success_unix_seconds =
          static_cast<double>(config_last_success_unix_nanos_.load(std::memory_order_relaxed)) *
          1e-9};
  return stats;
}

std::vector<std::string> Store::BindingIds() const {
  const auto snapshot = current_.Read();
  std::vector<std::string> ids;
  ids.reserve(snapshot->size());
  for (size_t i = 0; i < snapshot->size(); ++i) ids.push_back(snapshot->at(i).binding().id);
  return ids;
}

}  // namespace morv::credentials
