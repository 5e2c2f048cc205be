#include "credentials/root_safety.h"

#include <unistd.h>

#include <algorithm>

#include "credentials/envelope.h"

namespace morv::credentials {
namespace {

constexpr mode_t kGroupOrOtherWrite = S_IWGRP | S_IWOTH;

std::vector<uint32_t> SupplementaryGroups() {
  const int count = getgroups(0, nullptr);
  if (count <= 0) return {};
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int read = getgroups(count, groups.data());
  // The list may have changed between the two calls; an unreadable list
  // only narrows the owner test.
  if (read < 0) return {};
  return std::vector<uint32_t>(groups.begin(), groups.begin() + read);
}

}  // namespace

bool RootModeSafe(mode_t mode) { return (mode & kGroupOrOtherWrite) == 0 || (mode & S_ISVTX) != 0; }

bool OwnerTrusted(uint32_t uid, uint32_t gid, uint32_t euid, uint32_t egid,
                  const std::vector<uint32_t>& groups) {
  return uid == 0 || uid == euid || gid == egid ||
         std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool RootOwnerTrusted(const struct stat& info) {
  const std::vector<uint32_t> groups = SupplementaryGroups();
  return OwnerTrusted(info.st_uid, info.st_gid, geteuid(), getegid(), groups);
}

base::Error CheckRootSafety(int root, Unavailable* reason) {
  Unavailable unused;
  if (reason == nullptr) reason = &unused;
  struct stat info {};
  if (fstat(root, &info) != 0 || !S_ISDIR(info.st_mode)) {
    *reason = Unavailable::kRootUnavailable;
    return UnavailableError("credential root is unavailable");
  }
  const bool mode_safe = RootModeSafe(info.st_mode);
  if (!mode_safe || !RootOwnerTrusted(info)) {
    *reason = mode_safe ? Unavailable::kUnsafeOwner : Unavailable::kUnsafeMode;
    return UnavailableError("credential root ownership or permissions are unsafe");
  }
  return {};
}

base::Error CheckCredentialFile(int file) {
  struct stat info {};
  if (fstat(file, &info) != 0) return UnavailableError("credential file is unavailable");
  return CheckCredentialFile(info);
}

base::Error CheckCredentialFile(const struct stat& info, Unavailable* reason) {
  Unavailable unused;
  if (reason == nullptr) reason = &unused;
  if (!S_ISREG(info.st_mode)) {
    *reason = Unavailable::kNotRegularFile;
    return UnavailableError("credential file is unavailable");
  }
  if ((info.st_mode & kGroupOrOtherWrite) != 0) {
    *reason = Unavailable::kUnsafeMode;
    return UnavailableError("credential file is writable by group or others");
  }
  return {};
}

}  // namespace morv::credentials
