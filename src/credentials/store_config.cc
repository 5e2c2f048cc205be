// A new configuration applied to a running store, and Run's reloads of the
// configuration file.
#include <sys/inotify.h>

#include <filesystem>
#include <set>

#include "base/only_writer.h"
#include "base/wipe.h"
#include "config/config_file.h"
#include "credentials/root_safety.h"
#include "credentials/store.h"

namespace morv::credentials {
namespace {

// What replacing the configuration file can look like in its directory: a
// rename onto its name (or away from it), a new link, a writer closing it,
// the file deleted, the directory itself moved or deleted. IN_MODIFY keeps
// a slow writer's reload waiting for its close.
constexpr uint32_t kConfigWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// The link a Kubernetes volume swaps to replace every file it holds at once.
constexpr const char* kVolumeDataLink = "..data";

// The IDs of both sets, the first set's order first.
std::vector<std::string> Joined(std::vector<std::string> ids,
                                const std::vector<config::Binding>& more) {
  std::set<std::string, std::less<>> seen(ids.begin(), ids.end());
  for (const config::Binding& b : more) {
    if (seen.insert(b.id).second) ids.push_back(b.id);
  }
  return ids;
}

// Whether path lies beneath (or is) one of dirs, both as named (made
// absolute) and as its links resolve now.
bool Beneath(const std::string& path, const std::vector<std::string>& dirs) {
  const auto inside = [&dirs](const std::filesystem::path& p) {
    for (const std::string& dir : dirs) {
      const std::filesystem::path relative = p.lexically_relative(dir);
      if (!relative.empty() && *relative.begin() != "..") return true;
    }
    return false;
  };
  std::error_code ec;
  const std::filesystem::path named = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec || !inside(named)) return false;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  // A path that does not resolve is not read from anywhere: opening it
  // fails on its own ("credential root is unavailable").
  return ec || inside(resolved);
}

}  // namespace

void Store::KeepRootsBeneath(std::vector<std::string> dirs) {
  base::MutexLock lock(&writers_);
  root_dirs_ = std::move(dirs);
}

base::Error Store::ApplyConfig(config::Config cfg, ConfigChanges* changes) {
  *changes = {};
  if (closed_) return UnavailableError("store is closed");
  if (base::Error err = config::ValidateConfig(cfg)) return err;
  base::MutexLock lock(&writers_);
  if (closed_ || !root_) return UnavailableError("store is closed");

  // Everything that can refuse the configuration comes before any change.
  const bool root_moved = cfg.credential_root != root_path_;
  base::UniqueFd new_root;
  if (root_moved && !root_dirs_.empty() && !Beneath(cfg.credential_root, root_dirs_)) {
    return UnavailableError(
        "credential root is outside what this process may read: restart to change the "
        "credential root's location");
  }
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
  std::vector<const std::string*> files;
  files.reserve(to_read.size());
  for (size_t i : to_read) files.push_back(&bindings[i]->binding().file);
  const std::vector<EnvelopeRead> reads = ReadEnvelopes(files);
  for (size_t k = 0; k < to_read.size(); ++k) {
    // A failure is the binding's own, as in any pass: logged, never served.
    (void)Admit(*bindings[to_read[k]], guards[to_read[k]], reads[k]);
  }
  guards_ = std::move(guards);
  // The previous set goes once no lookup holds it, and with it the
  // credentials of the removed and changed bindings.
  current_.Publish(std::make_unique<const Snapshot>(std::move(bindings)));
  return {};
}

std::shared_ptr<InotifyWatcher> Store::WatchConfigDirectory() const {
  if (options_.config_path.empty()) return nullptr;
  const std::filesystem::path path(options_.config_path);
  const std::string directory = path.has_parent_path() ? path.parent_path().string() : ".";
  std::shared_ptr<InotifyWatcher> watcher;
  if (InotifyWatcher::Create(&watcher, kConfigWatchMask,
                             {path.filename().string(), kVolumeDataLink}) ||
      watcher->Add(directory)) {
    // SIGHUP still reloads.
    logger_.Error("config_watcher", {{"outcome", "unavailable"}});
    return nullptr;
  }
  return watcher;
}

void Store::ReloadConfig(const RunHooks& hooks) {
  if (hooks.config_reload_started) hooks.config_reload_started();
  ConfigChanges changes;
  base::Error err;
  {
    config::Config cfg;
    err = config::ReadProcessorConfig(options_.config_path, &cfg);
    if (!err) {
      const std::vector<std::string> before = BindingIds();
      if (hooks.binding_ids) hooks.binding_ids(Joined(before, cfg.bindings));
      err = ApplyConfig(std::move(cfg), &changes);
      if (hooks.binding_ids) hooks.binding_ids(err ? before : BindingIds());
    }
  }
  // The reads of the changed bindings' files lay below this frame, and
  // their last bytes in the vector registers (see ReloadLogged).
  base::WipeStack();
  base::WipeVectorRegisters();
  if (err) {
    base::AddAsOnlyWriter(config_reloads_rejected_);
    config_last_successful_.store(false, std::memory_order_relaxed);
    logger_.Error("config_reload", {{"outcome", "rejected"}, {"error", err.text()}});
  } else {
    base::AddAsOnlyWriter(config_reloads_applied_);
    config_last_successful_.store(true, std::memory_order_relaxed);
    config_last_success_unix_nanos_.store(base::UnixNanos(clock_->WallNow()),
                                          std::memory_order_relaxed);
    logger_.Info("config_reload", {{"outcome", "applied"},
                                   {"added", static_cast<int64_t>(changes.added)},
                                   {"removed", static_cast<int64_t>(changes.removed)},
                                   {"changed", static_cast<int64_t>(changes.changed)},
                                   {"unchanged", static_cast<int64_t>(changes.unchanged)}});
  }
  if (hooks.config_reload_ended) hooks.config_reload_ended(!err);
}

}  // namespace morv::credentials
