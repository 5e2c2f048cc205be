// The store's records: one loaded credential, the per-binding generation
// guard, and the published snapshot: the set of configured bindings, each
// with the credential it serves.
//
// A snapshot's binding set never changes; a new configuration is published
// as a new snapshot, so a lookup sees one set or the other, never a mix.
// Bindings whose definition a new configuration keeps are shared by both
// snapshots (one ServedBinding, held by shared pointer), with their served
// credential and counts. Within a snapshot each binding's credential is a
// slot of its own, published and loaded atomically: a reader never waits for
// a reload and never sees a half-built entry, a writer's change of one
// binding is visible as soon as it is published, and a publication costs the
// same whatever the number of bindings. Load and Publish are thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/label_enum.h"
#include "base/string_hash.h"
#include "base/time.h"
#include "config/config.h"
#include "credentials/envelope.h"
#include "credentials/secret_arena.h"
#include "credentials/unavailable.h"

namespace morv::credentials {

// What a file's status said when a read accepted it: enough to tell that a
// later status is of the same file with the same bytes, owner and mode. A
// file's change time moves with every change of its bytes, owner, mode or
// name, and no writer can set it; but a file system keeps it only to its
// timestamp granularity (coarse kernel ticks, whole seconds on some), so a
// rewrite in the same tick keeps it. Only a stamp whose change time was
// safely past when the read began (trusted) vouches for the file.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_nanos = 0;
  int64_t ctime_nanos = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;
  bool trusted = false;
  bool operator==(const FileStamp&) const = default;
};

struct Credential {
  std::string header_name;
  std::string header_scheme;  // may be empty
  // The served answer, in the store's SecretArena: the header value (the
  // scheme, a blank and the credential value, or the value alone) in its
  // AnswerFrame (StoreOptions::answer_framing; none: the value alone). It is
  // the record's value and its one long-lived copy, wiped when the last
  // reference to the record goes.
  SecretArena::Block answer;
  size_t value_offset = 0;  // where the header value lies in answer
  size_t value_size = 0;
  base::Instant effective_deadline;
  base::Duration monotonic_limit = 0;  // on the clock's monotonic scale
  int32_t kv_version = 0;
  Fingerprint fingerprint{};
  FileStamp source;  // the file this record was read from

  std::string_view header_value() const { return answer.view().substr(value_offset, value_size); }
};

// The last generation accepted for a binding; outlives its entry.
struct GenerationGuard {
  int32_t kv_version = 0;
  Fingerprint fingerprint{};
  base::Duration monotonic_limit = 0;
};

// A binding's reload result, and the "credential_reload" line's outcome
// that names it (base/label_enum.h).
#define MORV_RELOAD_OUTCOMES(X)  \
  X(kAccepted, "accepted")       \
  X(kUnavailable, "unavailable") \
  X(kExpired, "expired")         \
  X(kRejected, "rejected")       \
  X(kDeferred, "deferred")
enum class ReloadOutcome : uint8_t { MORV_RELOAD_OUTCOMES(MORV_LABEL_ENUMERATOR) };
inline constexpr std::string_view kReloadOutcomeNames[] = {MORV_RELOAD_OUTCOMES(MORV_LABEL_NAME)};
inline constexpr size_t kReloadOutcomes = std::size(kReloadOutcomeNames);
constexpr std::string_view ReloadOutcomeName(ReloadOutcome outcome) {
  return kReloadOutcomeNames[static_cast<size_t>(outcome)];
}

// One configured binding: its definition, the credential it serves, and
// what the store counts for it.
class ServedBinding {
 public:
  // The monotonic time of a binding that has had no credential_status event.
  static constexpr base::Duration kNoStatus = std::numeric_limits<base::Duration>::min();

  explicit ServedBinding(config::Binding binding) : binding_(std::move(binding)) {}
  ServedBinding(const ServedBinding&) = delete;
  ServedBinding& operator=(const ServedBinding&) = delete;

  const config::Binding& binding() const { return binding_; }

  // The binding's entry, or null when it has none.
  std::shared_ptr<const Credential> Load() const {
    Lock();
    std::shared_ptr<const Credential> entry = entry_;
    Unlock();
    return entry;
  }
  // Replaces the binding's entry; null removes it. The replaced entry is
  // released outside the slot's lock.
  void Publish(std::shared_ptr<const Credential> entry) {
    Lock();
    entry_.swap(entry);
    Unlock();
  }

  // Monotonic time of the last credential_status event (kNoStatus before
  // the first); the store's status limiter writes it.
  mutable std::atomic<base::Duration> last_status{kNoStatus};
  // Reload results by ReloadOutcome, written by the pass only.
  mutable std::atomic<uint64_t> reloads[kReloadOutcomes] = {};
  // Why the last pass left the binding without a credential (kNone when it
  // served one), written by the pass only: a change is what the pass logs.
  mutable std::atomic<Unavailable> unavailable{Unavailable::kNotLoaded};
  // New generations accepted, written by the pass only.
  mutable std::atomic<uint64_t> rotations{0};

 private:
  // The entry behind a spin bit held only to copy or swap the pointer: the
  // same scheme as libstdc++'s std::atomic<std::shared_ptr>, whose load (in
  // GCC 12) drops the bit with relaxed ordering, a formal data race.
  void Lock() const {
    for (int spins = 0; busy_.test_and_set(std::memory_order_acquire); ++spins) {
      if (spins >= 64) std::this_thread::yield();  // the holder was preempted
    }
  }
  void Unlock() const { busy_.clear(std::memory_order_release); }

  const config::Binding binding_;
  mutable std::atomic_flag busy_;
  std::shared_ptr<const Credential> entry_;
};

// The published binding set: the bindings in configuration order, and an
// index by ID and by file. Immutable; only the bindings' slots and counts
// change.
class Snapshot {
 public:
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();

  explicit Snapshot(std::vector<std::shared_ptr<ServedBinding>> bindings)
      : bindings_(std::move(bindings)), index_(bindings_.size()) {
    by_file_.reserve(bindings_.size());
    for (size_t i = 0; i < bindings_.size(); ++i) {
      index_.emplace(bindings_[i]->binding().id, i);
      by_file_.emplace_back(bindings_[i]->binding().file, i);
    }
    std::sort(by_file_.begin(), by_file_.end());
  }

  size_t size() const { return bindings_.size(); }
  ServedBinding& at(size_t position) const { return *bindings_[position]; }
  const std::shared_ptr<ServedBinding>& shared(size_t position) const {
    return bindings_[position];
  }
  // The position of the binding with this ID, or kNone.
  size_t Find(std::string_view id) const {
    const auto found = index_.find(id);
    return found == index_.end() ? kNone : found->second;
  }
  // The positions of the bindings whose file is this name, in order.
  std::vector<size_t> OnFile(std::string_view file) const {
    std::vector<size_t> positions;
    auto it = std::lower_bound(by_file_.begin(), by_file_.end(), std::pair(file, size_t{0}));
    for (; it != by_file_.end() && it->first == file; ++it) positions.push_back(it->second);
    return positions;
  }

 private:
  const std::vector<std::shared_ptr<ServedBinding>> bindings_;
  // Keys view the IDs of the bindings above, which the snapshot holds.
  std::unordered_map<std::string_view, size_t, base::StringHash, std::equal_to<>> index_;
  std::vector<std::pair<std::string_view, size_t>> by_file_;  // sorted
};

}  // namespace morv::credentials
