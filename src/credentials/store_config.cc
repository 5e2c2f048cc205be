// A new configuration applied to a running store.
#include "credentials/root_safety.h"
#include "credentials/store.h"

namespace morv::credentials {

base::Error Store::ApplyConfig(config::Config cfg, ConfigChanges* changes) {
  *changes = {};
  if (closed_) return UnavailableError("store is closed");
  if (base::Error err = config::ValidateConfig(cfg)) return err;
  base::MutexLock lock(&writers_);
  if (closed_ || !root_) return UnavailableError("store is closed");

  // Everything that can refuse the configuration comes before any change.
  const bool root_moved = cfg.credential_root != root_path_;
  base::UniqueFd new_root;
  if (root_moved) {
    new_root = OpenFaulted(cfg.credential_root) ? base::UniqueFd() : OpenRoot(cfg.credential_root);
    if (!new_root) return UnavailableError("credential root is unavailable");
    if (base::Error err = CheckRootSafety(new_root.get())) return err;
  }

  const Snapshot& old = Latest();
  std::vector<std::shared_ptr<ServedBinding>> bindings;
  std::vector<std::optional<GenerationGuard>> guards;
  std::vector<size_t> to_read;  // positions in the new set
  bindings.reserve(cfg.bindings.size());
  guards.reserve(cfg.bindings.size());
  for (config::Binding& b : cfg.bindings) {
    const size_t before = old.Find(b.id);
    const bool kept = before != Snapshot::kNone && old.at(before).binding() == b;
    if (before == Snapshot::kNone) {
      ++changes->added;
    } else {
      ++(kept ? changes->unchanged : changes->changed);
    }
    if (kept && !root_moved) {
      bindings.push_back(old.shared(before));
      guards.push_back(guards_[before]);
      continue;
    }
    // Read into a binding of its own: the old one serves until the swap.
    const bool same_file = before != Snapshot::kNone && old.at(before).binding().file == b.file;
    auto fresh = std::make_shared<ServedBinding>(std::move(b));
    if (before != Snapshot::kNone) {
      for (size_t o = 0; o < kReloadOutcomes; ++o) {
        fresh->reloads[o].store(old.at(before).reloads[o].load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
      }
    }
    // A new file starts its own line of generations.
    guards.push_back(same_file ? guards_[before] : std::nullopt);
    to_read.push_back(bindings.size());
    bindings.push_back(std::move(fresh));
  }
  changes->removed = old.size() - changes->unchanged - changes->changed;

  if (root_moved) {
    std::string from = std::move(root_path_);
    root_path_ = std::move(cfg.credential_root);
    root_ = std::move(new_root);
    logger_.Info("credential_root", {{"outcome", "reopened"}});
    MoveRootWatch(from);
  }
  for (size_t i : to_read) {
    // A failure is the binding's own, as in any pass: logged, never served.
    (void)ReloadBinding(*bindings[i], guards[i]);
  }
  guards_ = std::move(guards);
  // The previous set goes once no lookup holds it, and with it the
  // credentials of the removed and changed bindings.
  current_.Publish(std::make_unique<const Snapshot>(std::move(bindings)));
  return {};
}

}  // namespace morv::credentials
