// Safety rules of the credential root and of each credential file. Pure
// tests on file metadata taken from open descriptors (never from a path), so
// the object that passed is the object that will be used. The process
// identity (effective uid/gid, supplementary groups) is read afresh on every
// test. Thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

#include "base/error.h"
#include "credentials/errors.h"
#include "credentials/unavailable.h"

namespace morv::credentials {

// The root rule: a directory, not writable by group or others unless
// sticky, owned by a trusted identity. Errors (kind kErrUnavailable):
// "credential root is unavailable", "credential root ownership or
// permissions are unsafe"; a failure sets *reason (when given) to its cause.
base::Error CheckRootSafety(int root, Unavailable* reason = nullptr);

// Neither group- nor other-write permission, or the sticky bit.
bool RootModeSafe(mode_t mode);

// OwnerTrusted on the metadata's owner and the current process identity.
bool RootOwnerTrusted(const struct stat& info);

// Owner uid 0, owner uid == euid, owner gid == egid, or owner gid among the
// supplementary groups. Ids compare as unsigned 32-bit numbers.
bool OwnerTrusted(uint32_t uid, uint32_t gid, uint32_t euid, uint32_t egid,
                  const std::vector<uint32_t>& groups);

// The credential file rule on an opened file: a regular file ("credential
// file is unavailable") not writable by group or others ("credential file is
// writable by group or others"). Owner and sticky bit are not considered.
base::Error CheckCredentialFile(int file);
// The same rule on the file's status; a failure sets *reason (when given)
// to its cause.
base::Error CheckCredentialFile(const struct stat& info, Unavailable* reason = nullptr);

}  // namespace morv::credentials
