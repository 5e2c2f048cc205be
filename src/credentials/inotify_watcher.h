// InotifyWatcher: a non-recursive watch of directories by path on one
// inotify descriptor, for the store's watcher loop.
//
// Every event of the watcher's mask on a watched directory counts as one
// event (a watcher made with names counts only the events that name one of
// them, and those of the directory itself), and the names it carries are
// gathered once each; a kernel queue overflow (changes were lost, and the
// kernel does not say how many) counts as one overflow. The
// descriptor stays open for the object's whole life, so a loop polling it
// can never see the number reused; Close only stops the watcher (removes
// every watch, ends the stream) and may be called any number of times from
// any thread. Add, Remove and Close are thread-safe; ReadPending is for the
// one loop that polls fd().
#pragma once

#include <sys/inotify.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/unique_fd.h"

namespace morv::credentials {

class InotifyWatcher {
 public:
  static constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_DELETE_SELF |
                                         IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB;
  // What a read found queued.
  struct Pending {
    size_t events = 0;     // changes in a watched directory
    size_t overflows = 0;  // kernel queue overflows
    // The entries the events named, and whether any event was about a
    // directory: a watched one itself (moved, deleted, its mode changed)
    // or one inside it.
    std::unordered_set<std::string> names;
    bool directories = false;
  };
  // One read takes this much of the kernel's queue: about 8,000 events of
  // rotation-length names, so a burst drains in a few reads.
  static constexpr size_t kReadBytes = 256 * 1024;

  // A new watcher with no watch, or an error when inotify is unavailable.
  // Its watches use mask; names, when not empty, filter the events.
  static base::Error Create(std::shared_ptr<InotifyWatcher>* out, uint32_t mask = kWatchMask,
                            std::vector<std::string> names = {});

  // Watches the directory the path names (symbolic links followed).
  base::Error Add(const std::string& path);
  // Drops the watch added for the path, if any.
  void Remove(const std::string& path);
  void Close();

  // Readable when something is queued.
  int fd() const { return fd_.get(); }
  // Adds to *pending everything already queued: reads until the queue is
  // empty, so that one pass can answer a whole burst. Never blocks. False
  // once the watcher has ended: closed, or the descriptor failed.
  bool ReadPending(Pending* pending);

 private:
  InotifyWatcher(base::UniqueFd fd, uint32_t mask, std::vector<std::string> names)
      : fd_(std::move(fd)),
        mask_(mask),
        names_(std::move(names)),
        buffer_(new inotify_event[kReadBytes / sizeof(inotify_event)]) {}
  bool Counts(const inotify_event& event) const;

  const base::UniqueFd fd_;
  const uint32_t mask_;
  const std::vector<std::string> names_;
  const std::unique_ptr<inotify_event[]> buffer_;  // ReadPending's, kReadBytes
  // Set under mu_, so that no watch is added once Close has removed them
  // all; ReadPending tests it without the lock.
  std::atomic<bool> closed_{false};
  // Also serialises the watch calls, so watches_ agrees with the kernel's.
  base::Mutex mu_;
  std::map<std::string, int> watches_ GUARDED_BY(mu_);  // path -> watch descriptor
};

}  // namespace morv::credentials
