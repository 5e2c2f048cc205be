// The reload pass: follow a swapped root, read every binding's envelope
// through the root handle, admit generations through the guard, publish.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <limits>

#include "base/only_writer.h"
#include "base/wipe.h"
#include "config/json_reader.h"
#include "credentials/parallel_for.h"
#include "credentials/root_safety.h"
#include "credentials/store.h"

namespace morv::credentials {
namespace {

// Opens name beneath the root: symbolic links that stay inside the root are
// followed, any resolution that leaves it fails. O_NONBLOCK keeps a FIFO or
// a device in the root from blocking the open; the file rule then refuses
// it. Without openat2 (ENOSYS) nothing opens: the store fails closed. Empty
// on failure, with errno saying why.
base::UniqueFd OpenBeneath(int root, const std::string& name,
                           uint64_t flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY) {
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long fd = syscall(SYS_openat2, root, name.c_str(), &how, sizeof how);
    if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
    // EAGAIN: a concurrent rename made the kernel unsure the walk stayed
    // beneath the root; the walk may be retried.
    if (errno != EINTR && errno != EAGAIN) break;
  }
  return base::UniqueFd();
}

// A status's times in nanoseconds since the epoch.
int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The most threads a pass reads envelope files on.
constexpr size_t kReadThreads = 8;

// Coarser than any timestamp a Linux file system keeps (FAT's two seconds).
constexpr int64_t kTimestampGranularityNanos = 2'000'000'000;

FileStamp StampOf(const struct stat& info, int64_t read_began_nanos) {
  return {.device = info.st_dev,
          .inode = info.st_ino,
          .size = info.st_size,
          .mtime_nanos = Nanos(info.st_mtim),
          .ctime_nanos = Nanos(info.st_ctim),
          .uid = info.st_uid,
          .gid = info.st_gid,
          .mode = info.st_mode,
          .trusted = read_began_nanos - Nanos(info.st_ctim) > kTimestampGranularityNanos};
}

// The wall clock file times are kept on (not the store's clock, which
// tests replace).
int64_t RealtimeNanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanos(now);
}

// The reason logged for a failure that a shortage of descriptors or memory
// caused, which says nothing of the file; empty for any other errno.
std::string_view ShortageOf(int errnum) {
  if (errnum == EMFILE || errnum == ENFILE) return "descriptors";
  if (errnum == ENOMEM) return "memory";
  return {};
}

}  // namespace

base::Error Store::Reload() {
  if (closed_) return UnavailableError("store is closed");
  base::MutexLock lock(&writers_);
  if (closed_ || !root_) return UnavailableError("store is closed");
  struct MarkLoaded {
    Store& store;
    base::Duration began;
    ~MarkLoaded() {
      store.CountPass(began);
      store.loaded_ = true;
    }
  } marker{*this, clock_->MonotonicNow()};

  const Snapshot& bindings = Latest();
  std::string_view shortage;
  Unavailable reason = Unavailable::kRootUnavailable;
  if (base::Error err = RefreshRoot(&shortage, &reason)) {
    if (!shortage.empty()) {
      bool all_served = true;
      for (size_t i = 0; i < bindings.size(); ++i) {
        all_served = Defer(bindings.at(i), shortage) && all_served;
      }
      return all_served ? base::Error() : err;
    }
    for (size_t i = 0; i < bindings.size(); ++i) {
      bindings.at(i).Publish(nullptr);
      LogReload(bindings.at(i), 0, ReloadOutcome::kUnavailable);
      NoteUnavailable(bindings.at(i), reason);
    }
    return err;
  }
  // The pass's reads say afresh whether any binding reads through a link.
  any_linked_ = false;
  // First which files must be read, then the reads, then each binding's
  // result in order.
  std::vector<std::shared_ptr<const Credential>> kept(bindings.size());
  std::vector<const std::string*> files;
  for (size_t i = 0; i < bindings.size(); ++i) {
    std::shared_ptr<const Credential> entry = bindings.at(i).Load();
    // A store whose opens tests fault reads every file, as the faults
    // mean to hit the read.
    if (entry && entry->source.trusted && !options_.open_fault &&
        Unchanged(*entry, bindings.at(i).binding().file)) {
      kept[i] = std::move(entry);
    } else {
      files.push_back(&bindings.at(i).binding().file);
    }
  }
  std::vector<EnvelopeRead> reads = ReadEnvelopes(files);
  std::vector<base::Error> failures;
  size_t next_read = 0;
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (base::Error err = kept[i] ? Reuse(bindings.at(i), *kept[i])
                                  : Admit(bindings.at(i), guards_[i], reads[next_read++])) {
      failures.push_back(err.Suffixed("binding " + bindings.at(i).binding().id));
    }
  }
  return base::Error::Join(failures);
}

bool Store::ReloadNamed(const std::unordered_set<std::string>& names, base::Error* failures) {
  *failures = {};
  if (closed_) return true;
  base::MutexLock lock(&writers_);
  if (closed_ || !root_) return true;
  // A root that is replaced or fails is the full pass's to judge. The
  // handle in use stays open until a fresh one replaces it, so a new number
  // means a new root.
  const int in_use = root_.get();
  std::string_view shortage;
  Unavailable reason;
  if (RefreshRoot(&shortage, &reason) || root_.get() != in_use) return false;

  const Snapshot& bindings = Latest();
  std::vector<std::pair<const std::string*, std::vector<size_t>>> files;
  for (const std::string& name : names) {
    // A link or a directory may stand on the way to any binding's file.
    struct stat entry {};
    if (fstatat(root_.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISLNK(entry.st_mode) || S_ISDIR(entry.st_mode))) {
      return false;
    }
    std::vector<size_t> positions = bindings.OnFile(name);
    if (positions.empty()) {
      // Read by no binding, unless through a link (a rotation's temporary
      // file, otherwise).
      if (any_linked_) return false;
      continue;
    }
    files.emplace_back(&name, std::move(positions));
  }
  if (files.empty()) return true;
  const struct CountOnReturn {
    const Store& store;
    base::Duration began;
    ~CountOnReturn() { store.CountPass(began); }
  } count{*this, clock_->MonotonicNow()};
  std::vector<base::Error> failed;
  for (const auto& [name, positions] : files) {
    EnvelopeRead read;
    ReadEnvelope(root_.get(), *name, &read);
    any_linked_ = any_linked_ || read.linked;
    for (size_t i : positions) {
      if (base::Error err = Admit(bindings.at(i), guards_[i], read)) {
        failed.push_back(err.Suffixed("binding " + bindings.at(i).binding().id));
      }
    }
  }
  *failures = base::Error::Join(failed);
  return true;
}

base::Error Store::RefreshRoot(std::string_view* shortage, Unavailable* reason) {
  struct stat at_path {};
  // A path missing for the moment keeps the current handle in use.
  if (stat(root_path_.c_str(), &at_path) != 0) return {};
  struct stat in_use {};
  if (fstat(root_.get(), &in_use) == 0 && in_use.st_dev == at_path.st_dev &&
      in_use.st_ino == at_path.st_ino) {
    return {};
  }
  base::UniqueFd fresh = OpenFaulted(root_path_) ? base::UniqueFd() : OpenRoot(root_path_);
  if (!fresh) {
    *shortage = ShortageOf(errno);
    *reason = Unavailable::kRootUnavailable;
    return UnavailableError("credential root is unavailable");
  }
  if (base::Error err = CheckRootSafety(fresh.get(), reason)) return err;
  root_ = std::move(fresh);
  logger_.Info("credential_root", {{"outcome", "reopened"}});

  MoveRootWatch(root_path_);
  return {};
}

void Store::MoveRootWatch(const std::string& from) {
  std::shared_ptr<InotifyWatcher> watcher;
  {
    base::MutexLock lock(&watcher_mu_);
    watcher = watcher_;
  }
  if (watcher) {
    watcher->Remove(from);
    if (watcher->Add(root_path_)) logger_.Error("credential_watcher", {{"outcome", "unavailable"}});
  }
}

bool Store::Unchanged(const Credential& entry, const std::string& filename) {
  // A name that is not a link, a single component beneath the root, is
  // where openat2 would resolve it; a link is resolved by openat2 itself.
  struct stat info {};
  if (fstatat(root_.get(), filename.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(info.st_mode)) {
    any_linked_ = true;
    const base::UniqueFd path = OpenBeneath(root_.get(), filename, O_PATH | O_CLOEXEC);
    if (!path || fstat(path.get(), &info) != 0) return false;
  }
  FileStamp now = StampOf(info, 0);
  now.trusted = true;
  return now == entry.source;
}

base::Error Store::Reuse(ServedBinding& binding, const Credential& entry) {
  // What a read of the same bytes would conclude (Admit): the same
  // generation keeps its deadline and limit, judged against the time now.
  const Now now = ReadNow();
  if (RemainingBefore(entry.effective_deadline, now.wall) <= 0) {
    Withdraw(binding, entry.kv_version, ReloadOutcome::kExpired, Lapse(entry.effective_deadline));
    return ExpiredError();
  }
  if (now.monotonic < 0) {
    Withdraw(binding, entry.kv_version, ReloadOutcome::kUnavailable,
             Unavailable::kClockUnavailable);
    return UnavailableError("clock is unavailable");
  }
  LogReload(binding, entry.kv_version, ReloadOutcome::kAccepted);
  NoteUnavailable(binding, Unavailable::kNone);
  const Usability state = EntryUsability(entry, now);
  LogStatus(binding, state.usable, state.remaining, now.monotonic);
  return {};
}

void Store::ReadEnvelope(int root, const std::string& filename, EnvelopeRead* read) {
  // The file's bytes, the parse's buffers and tree, and the envelope's value
  // are wiped as they are released: only the arena keeps the value.
  const base::WipeFreedMemory wipe_freed;
  const int64_t began = RealtimeNanos();
  // Opened as a plain file first: the link that refuses it is noted, then
  // followed.
  base::UniqueFd file;
  if (!OpenFaulted(filename)) {
    file = OpenBeneath(root, filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (!file && errno == ELOOP) {
      read->linked = true;
      file = OpenBeneath(root, filename);
    }
  }
  if (!file) {
    read->shortage = ShortageOf(errno);
    read->reason = errno == ENOENT ? Unavailable::kMissing : Unavailable::kUnreadable;
    read->err = UnavailableError("credential file is unavailable");
    return;
  }
  struct stat info {};
  if (fstat(file.get(), &info) != 0) {
    read->err = UnavailableError("credential file is unavailable");
    return;
  }
  if (base::Error err = CheckCredentialFile(info, &read->reason)) {
    read->err = err;
    return;
  }
  // Taken before the bytes are read: a change made while they are read
  // moves the change time past it.
  read->stamp = StampOf(info, began);
  std::string data;
  if (base::Error err = config::ReadBounded(file.get(), kEnvelopeMaxBytes, &data)) {
    if (err.Is(config::kErrReadNoMemory)) read->shortage = ShortageOf(ENOMEM);
    // A file that grew past the limit while it was read is too large too.
    if (info.st_size > kEnvelopeMaxBytes || data.size() > kEnvelopeMaxBytes) {
      read->reason = Unavailable::kTooLarge;
    }
    read->err = UnavailableError("credential file is unavailable");
    return;
  }
  Envelope env;
  const base::ScopedWipe wipe_value(env.value);
  read->err = ParseEnvelope(data, &env);
  if (read->err) {
    read->reason = Unavailable::kInvalidEnvelope;
    return;
  }
  read->kv_version = env.kv_version;
  read->deadline = EffectiveDeadline(env);
  read->fingerprint = env.fingerprint;
  read->value = arena_.Copy({env.value});
}

std::vector<Store::EnvelopeRead> Store::ReadEnvelopes(
    const std::vector<const std::string*>& files) {
  std::vector<EnvelopeRead> reads(files.size());
  const int root = root_.get();
  // Side by side only before the first pass has ended, while nothing is
  // served yet and start-up waits for it: reading on several threads costs
  // more CPU in all (the walks of one directory contend), which later passes
  // save. Test faults are asked from the pass's thread alone.
  const size_t threads =
      loaded_ || options_.open_fault ? 1 : ThreadsFor(files.size(), kReadThreads);
  ParallelFor(files.size(), threads, [&](size_t k) { ReadEnvelope(root, *files[k], &reads[k]); });
  for (const EnvelopeRead& read : reads) any_linked_ = any_linked_ || read.linked;
  return reads;
}

bool Store::OpenFaulted(const std::string& name) const {
  const int fault = options_.open_fault ? options_.open_fault(name) : 0;
  if (fault != 0) errno = fault;
  return fault != 0;
}

base::Error Store::Admit(ServedBinding& binding, std::optional<GenerationGuard>& guard,
                         const EnvelopeRead& read) {
  const config::Binding& config = binding.binding();
  if (read.err) {
    if (!read.shortage.empty()) return Defer(binding, read.shortage) ? base::Error() : read.err;
    Withdraw(binding, 0, ReloadOutcome::kUnavailable, read.reason);
    return read.err;
  }
  const base::Instant deadline = read.deadline;
  const base::Duration usable = RemainingBefore(deadline);
  if (usable <= 0) {
    Withdraw(binding, read.kv_version, ReloadOutcome::kExpired, Lapse(deadline));
    return ExpiredError();
  }
  const base::Duration monotonic_now = clock_->MonotonicNow();
  if (monotonic_now < 0) {
    Withdraw(binding, read.kv_version, ReloadOutcome::kUnavailable, Unavailable::kClockUnavailable);
    return UnavailableError("clock is unavailable");
  }

  Unavailable rejection = Unavailable::kNone;
  if (guard && read.kv_version < guard->kv_version) {
    rejection = Unavailable::kKvVersionRollback;
  } else if (guard && read.kv_version == guard->kv_version &&
             read.fingerprint != guard->fingerprint) {
    rejection = Unavailable::kSameVersionChanged;
  }
  if (rejection != Unavailable::kNone) {
    logger_.Warn("credential_generation_rejected", {{"binding_id", config.id},
                                                    {"kv_version", read.kv_version},
                                                    {"accepted_kv_version", guard->kv_version},
                                                    {"reason", UnavailableName(rejection)}});
    Withdraw(binding, read.kv_version, ReloadOutcome::kRejected, rejection);
    return UnavailableError("credential generation rejected");
  }

  // The same generation read again keeps its first limit: re-reading an
  // unchanged file never extends a credential's life.
  const bool same_generation = guard && guard->kv_version == read.kv_version;
  // A deadline further away than the monotonic scale reaches (about 292
  // years) is held at the scale's end rather than refused.
  const base::Duration monotonic_limit =
      same_generation ? guard->monotonic_limit
                      : (usable > std::numeric_limits<base::Duration>::max() - monotonic_now
                             ? std::numeric_limits<base::Duration>::max()
                             : monotonic_now + usable);
  auto entry = std::make_shared<Credential>();
  entry->header_name = config.header_name;
  entry->header_scheme = config.header_scheme;
  const std::string_view blank = config.header_scheme.empty() ? "" : " ";
  entry->value_size = config.header_scheme.size() + blank.size() + read.value.view().size();
  const AnswerFrame frame = options_.answer_framing
                                ? options_.answer_framing(config.header_name, entry->value_size)
                                : AnswerFrame{};
  entry->value_offset = frame.head.size();
  entry->answer =
      arena_.Copy({frame.head, config.header_scheme, blank, read.value.view(), frame.tail});
  entry->effective_deadline = deadline;
  entry->monotonic_limit = monotonic_limit;
  entry->kv_version = read.kv_version;
  entry->fingerprint = read.fingerprint;
  entry->source = read.stamp;
  guard = GenerationGuard{read.kv_version, read.fingerprint, monotonic_limit};
  binding.Publish(entry);
  if (!same_generation) base::AddAsOnlyWriter(binding.rotations);
  LogReload(binding, read.kv_version, ReloadOutcome::kAccepted);
  NoteUnavailable(binding, Unavailable::kNone);
  const Usability state = EntryUsability(*entry);
  LogStatus(binding, state.usable, state.remaining);
  return {};
}

bool Store::Defer(const ServedBinding& binding, std::string_view shortage) const {
  // The entry keeps its deadline and monotonic limit, and the guard is
  // untouched: a deferred read never extends a credential's life.
  const std::shared_ptr<const Credential> kept = binding.Load();
  base::AddAsOnlyWriter(binding.reloads[static_cast<size_t>(ReloadOutcome::kDeferred)]);
  logger_.Warn("credential_reload", {{"binding_id", binding.binding().id},
                                     {"kv_version", kept ? kept->kv_version : 0},
                                     {"outcome", "deferred"},
                                     {"reason", shortage}});
  const Usability state = kept ? EntryUsability(*kept) : Usability{false, 0};
  LogStatus(binding, state.usable, state.remaining);
  return state.usable;
}

void Store::LogReload(const ServedBinding& binding, int32_t kv_version,
                      ReloadOutcome outcome) const {
  base::AddAsOnlyWriter(binding.reloads[static_cast<size_t>(outcome)]);
  logger_.Info("credential_reload", {{"binding_id", binding.binding().id},
                                     {"kv_version", kv_version},
                                     {"outcome", ReloadOutcomeName(outcome)}});
}

void Store::Withdraw(ServedBinding& binding, int32_t kv_version, ReloadOutcome outcome,
                     Unavailable reason) const {
  binding.Publish(nullptr);
  LogReload(binding, kv_version, outcome);
  LogStatus(binding, false, 0);
  NoteUnavailable(binding, reason);
}

Unavailable Store::Lapse(base::Instant deadline) const {
  return base::Sub(deadline, clock_->WallNow()) <= 0 ? Unavailable::kExpired
                                                     : Unavailable::kDeadlineMargin;
}

void Store::NoteUnavailable(const ServedBinding& binding, Unavailable reason) const {
  // Passes run one at a time (under writers_): one writer.
  const Unavailable was = binding.unavailable.exchange(reason, std::memory_order_relaxed);
  if (was == reason) return;
  if (reason != Unavailable::kNone) {
    logger_.Warn("credential_unavailable",
                 {{"binding_id", binding.binding().id}, {"reason", UnavailableName(reason)}});
  } else if (was != Unavailable::kNotLoaded) {
    // A binding served from its first pass on was never reported unavailable.
    logger_.Info("credential_served", {{"binding_id", binding.binding().id}});
  }
}

void Store::CountPass(base::Duration began) const {
  // Passes run one at a time (under writers_): one writer.
  base::AddAsOnlyWriter(passes_);
  last_pass_end_unix_nanos_.store(base::UnixNanos(clock_->WallNow()), std::memory_order_relaxed);
  last_pass_nanos_.store(std::max<base::Duration>(clock_->MonotonicNow() - began, 0),
                         std::memory_order_relaxed);
}

}  // namespace morv::credentials
