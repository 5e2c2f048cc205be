// The reload pass: follow a swapped root, read every binding's envelope
// through the root handle, admit generations through the guard, publish.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <limits>

#include "base/wipe.h"
#include "config/json_reader.h"
#include "credentials/root_safety.h"
#include "credentials/store.h"

namespace morv {
namespace {

// Opens name beneath the root: symbolic links that stay inside the root are
// followed, any resolution that leaves it fails. O_NONBLOCK keeps a FIFO or
// a device in the root from blocking the open; the file rule then refuses
// it. Without openat2 (ENOSYS) nothing opens: the store fails closed.
UniqueFd openBeneath(int root, const std::string& name) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long fd = syscall(SYS_openat2, root, name.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN: a concurrent rename made the kernel unsure the walk stayed
    // beneath the root; the walk may be retried.
    if (errno != EINTR && errno != EAGAIN) break;
  }
  return UniqueFd();
}

}  // namespace

Error Store::Reload() {
  if (closed_) return unavailableError("store is closed");
  MutexLock lock(&writers_);
  if (closed_ || !root_) return unavailableError("store is closed");
  struct markLoaded {
    std::atomic<bool>& loaded;
    ~markLoaded() { loaded = true; }
  } marker{loaded_};

  if (Error err = refreshRoot()) {
    for (size_t i = 0; i < config_.Bindings.size(); ++i) {
      invalidate(i);
      logReload(i, 0, "unavailable");
    }
    return err;
  }
  std::vector<Error> failures;
  for (size_t i = 0; i < config_.Bindings.size(); ++i) {
    if (Error err = reloadBinding(i)) {
      failures.push_back(err.Suffixed("binding " + config_.Bindings[i].ID));
    }
  }
  return Error::Join(failures);
}

Error Store::refreshRoot() {
  struct stat atPath {};
  // A path missing for the moment keeps the current handle in use.
  if (stat(rootPath_.c_str(), &atPath) != 0) return {};
  struct stat inUse {};
  if (fstat(root_.get(), &inUse) == 0 && inUse.st_dev == atPath.st_dev &&
      inUse.st_ino == atPath.st_ino) {
    return {};
  }
  UniqueFd fresh = openRoot(rootPath_);
  if (!fresh) return unavailableError("credential root is unavailable");
  if (Error err = checkRootSafety(fresh.get())) return err;
  root_ = std::move(fresh);
  logger_.Info("credential_root", {{"outcome", "reopened"}});

  std::shared_ptr<inotifyWatcher> watcher;
  {
    MutexLock lock(&watcherMu_);
    watcher = watcher_;
  }
  if (watcher) {
    watcher->Remove(rootPath_);
    if (watcher->Add(rootPath_)) logger_.Error("credential_watcher", {{"outcome", "unavailable"}});
  }
  return {};
}

Error Store::readEnvelope(const std::string& filename, envelope* out) const {
  const UniqueFd file = openBeneath(root_.get(), filename);
  if (!file) return unavailableError("credential file is unavailable");
  if (Error err = checkCredentialFile(file.get())) return err;
  std::string data;
  if (readBounded(file.get(), envelopeMaxBytes, &data)) {
    return unavailableError("credential file is unavailable");
  }
  return parseEnvelope(data, out);
}

Error Store::reloadBinding(size_t binding) {
  // The file's bytes, the parse's buffers and tree, and the envelope's value
  // are wiped as they are released: only the arena keeps the value.
  const WipeFreedMemory wipeFreed;
  const Binding& config = config_.Bindings[binding];
  envelope env;
  const ScopedWipe wipeValue(env.value);
  if (Error err = readEnvelope(config.File, &env)) {
    invalidate(binding);
    logReload(binding, 0, "unavailable");
    logStatus(binding, false, 0);
    return err;
  }
  const Instant deadline = effectiveDeadline(env);
  const Duration usable = remainingBefore(deadline);
  if (usable <= 0) {
    invalidate(binding);
    logReload(binding, env.kvVersion, "expired");
    logStatus(binding, false, 0);
    return expiredError();
  }
  const Duration monotonicNow = clock_->MonotonicNow();
  if (monotonicNow < 0) {
    invalidate(binding);
    logReload(binding, env.kvVersion, "unavailable");
    logStatus(binding, false, 0);
    return unavailableError("clock is unavailable");
  }

  std::optional<generationGuard>& guard = guards_[binding];
  const char* rejection = nullptr;
  if (guard && env.kvVersion < guard->kvVersion) {
    rejection = "kv_version_rollback";
  } else if (guard && env.kvVersion == guard->kvVersion && env.fingerprint != guard->fingerprint) {
    rejection = "same_version_changed";
  }
  if (rejection != nullptr) {
    logger_.Warn("credential_generation_rejected", {{"binding_id", config.ID},
                                                    {"kv_version", env.kvVersion},
                                                    {"accepted_kv_version", guard->kvVersion},
                                                    {"reason", rejection}});
    invalidate(binding);
    logReload(binding, env.kvVersion, "rejected");
    logStatus(binding, false, 0);
    return unavailableError("credential generation rejected");
  }

  // The same generation read again keeps its first limit: re-reading an
  // unchanged file never extends a credential's life.
  const bool sameGeneration = guard && guard->kvVersion == env.kvVersion;
  // A deadline further away than the monotonic scale reaches (about 292
  // years) is held at the scale's end rather than refused.
  const Duration monotonicLimit =
      sameGeneration ? guard->monotonicLimit
                     : (usable > std::numeric_limits<Duration>::max() - monotonicNow
                            ? std::numeric_limits<Duration>::max()
                            : monotonicNow + usable);
  auto entry = std::make_shared<credential>();
  entry->headerName = config.HeaderName;
  entry->headerScheme = config.HeaderScheme;
  entry->header = config.HeaderScheme.empty()
                      ? arena_.Copy({env.value})
                      : arena_.Copy({config.HeaderScheme, " ", env.value});
  entry->effectiveDeadline = deadline;
  entry->monotonicLimit = monotonicLimit;
  entry->kvVersion = env.kvVersion;
  entry->fingerprint = env.fingerprint;
  guard = generationGuard{env.kvVersion, env.fingerprint, monotonicLimit};
  replace(binding, entry);
  logReload(binding, env.kvVersion, "accepted");
  const usability state = entryUsability(*entry);
  logStatus(binding, state.usable, state.remaining);
  return {};
}

void Store::logReload(size_t binding, int32_t kvVersion, std::string_view outcome) const {
  logger_.Info("credential_reload", {{"binding_id", config_.Bindings[binding].ID},
                                     {"kv_version", kvVersion},
                                     {"outcome", outcome}});
}

}  // namespace morv
