#include "credentials/inotify_watcher.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "base/oserror.h"

namespace morv::credentials {

base::Error InotifyWatcher::Create(std::shared_ptr<InotifyWatcher>* out, uint32_t mask,
                                   std::vector<std::string> names) {
  base::UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return base::Error::New("inotify: " + base::ErrnoText(errno));
  out->reset(new InotifyWatcher(std::move(fd), mask, std::move(names)));
  return {};
}

base::Error InotifyWatcher::Add(const std::string& path) {
  base::MutexLock lock(&mu_);
  if (closed_) return base::Error::New("inotify: watcher is closed");
  const int wd = inotify_add_watch(fd_.get(), path.c_str(), mask_);
  if (wd < 0) return base::Error::New("inotify: " + base::ErrnoText(errno));
  watches_[path] = wd;
  return {};
}

void InotifyWatcher::Remove(const std::string& path) {
  base::MutexLock lock(&mu_);
  const auto it = watches_.find(path);
  if (it == watches_.end()) return;
  // Fails harmlessly when the watch already lapsed with its directory.
  inotify_rm_watch(fd_.get(), it->second);
  watches_.erase(it);
}

void InotifyWatcher::Close() {
  base::MutexLock lock(&mu_);
  if (closed_.exchange(true)) return;
  for (const auto& [path, wd] : watches_) inotify_rm_watch(fd_.get(), wd);
  watches_.clear();
}

bool InotifyWatcher::Counts(const inotify_event& event) const {
  // IN_IGNORED only confirms a removed or lapsed watch; the change that
  // caused it arrived as its own event.
  if (event.mask & IN_IGNORED) return false;
  if (names_.empty() || event.len == 0) return true;
  // The kernel pads the name with NUL bytes.
  const std::string_view name(event.name, strnlen(event.name, event.len));
  for (const std::string& wanted : names_) {
    if (name == wanted) return true;
  }
  return false;
}

bool InotifyWatcher::ReadPending(Pending* pending) {
  char* const buffer = reinterpret_cast<char*>(buffer_.get());
  // Until the queue is empty; a queue refilled as fast as it is read still
  // lets the caller act after this many reads (1 GiB, many times the
  // largest queue a host would configure).
  for (int reads = 0; reads < 4096; ++reads) {
    if (closed_) return false;
    ssize_t n;
    do {
      n = read(fd_.get(), buffer, kReadBytes);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN;  // EAGAIN: nothing left
    // A zero-length read never happens on a live inotify descriptor;
    // treating it and every other failure as the end keeps the loop from
    // spinning.
    if (n == 0) return false;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      if (event->mask & IN_Q_OVERFLOW) {
        ++pending->overflows;
      } else if (Counts(*event)) {
        ++pending->events;
        if (event->len == 0 || (event->mask & IN_ISDIR) != 0) pending->directories = true;
        if (event->len != 0) pending->names.emplace(event->name, strnlen(event->name, event->len));
      }
      offset += sizeof(inotify_event) + event->len;
    }
  }
  return !closed_;
}

}  // namespace morv::credentials
