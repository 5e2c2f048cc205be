// Landlock through its three system calls (glibc 2.36 has no wrappers).
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/oserror.h"
#include "base/unique_fd.h"
#include "sandbox/landlock_uapi.h"
#include "sandbox/steps.h"

namespace morv::sandbox {
namespace {

namespace ll = uapi;

// Every file-system right the ABI knows: each one handled is denied unless
// a rule grants it.
uint64_t FsRights(int abi) {
  uint64_t rights = ll::kFsExecute | ll::kFsWriteFile | ll::kFsReadFile | ll::kFsReadDir |
                    ll::kFsRemoveDir | ll::kFsRemoveFile | ll::kFsMakeChar | ll::kFsMakeDir |
                    ll::kFsMakeReg | ll::kFsMakeSock | ll::kFsMakeFifo | ll::kFsMakeBlock |
                    ll::kFsMakeSym;
  if (abi >= 2) rights |= ll::kFsRefer;
  if (abi >= 3) rights |= ll::kFsTruncate;
  if (abi >= 5) rights |= ll::kFsIoctlDev;
  return rights;
}

std::string Why(int error) {
  if (error == ENOSYS) return "not supported by the kernel";
  if (error == EOPNOTSUPP) return "disabled in the kernel";
  return base::ErrnoText(error);
}

class Ruleset {
 public:
  Ruleset(int abi, uint64_t fs) : abi_(abi), fs_(fs) {}

  // Creates the ruleset; errno on failure.
  int Create() {
    ll::RulesetAttr attr{.handled_access_fs = fs_, .handled_access_net = 0, .scoped = 0};
    unsigned long size = ll::kRulesetAttrSizeAbi1;
    if (abi_ >= 4) {
      attr.handled_access_net = ll::kNetBindTcp | ll::kNetConnectTcp;
      size = ll::kRulesetAttrSizeAbi4;
    }
    if (abi_ >= 6) {
      attr.scoped = ll::kScopeAbstractUnixSocket | ll::kScopeSignal;
      size = ll::kRulesetAttrSizeAbi6;
    }
    fd_.reset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0u)));
    return fd_ ? 0 : errno;
  }

  // Grants `access` beneath path (a directory, or a file for file rights).
  void AllowBeneath(const std::string& path, uint64_t access, std::vector<std::string>* missing) {
    const base::UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!target) {
      missing->push_back("landlock: cannot grant " + path + ": " + base::ErrnoText(errno));
      return;
    }
    ll::PathBeneathAttr rule{.allowed_access = access & fs_, .parent_fd = target.get()};
    if (::syscall(SYS_landlock_add_rule, fd_.get(), ll::kRulePathBeneath, &rule, 0u) != 0) {
      missing->push_back("landlock: cannot grant " + path + ": " + base::ErrnoText(errno));
    }
  }

  void AllowBind(uint16_t port, std::vector<std::string>* missing) {
    if (abi_ < 4) return;  // no TCP rules: binding is not restricted
    ll::NetPortAttr rule{.allowed_access = ll::kNetBindTcp, .port = port};
    if (::syscall(SYS_landlock_add_rule, fd_.get(), ll::kRuleNetPort, &rule, 0u) != 0) {
      missing->push_back("landlock: cannot grant TCP port " + std::to_string(port) + ": " +
                         base::ErrnoText(errno));
    }
  }

  int RestrictSelf() {
    return ::syscall(SYS_landlock_restrict_self, fd_.get(), 0u) == 0 ? 0 : errno;
  }

 private:
  const int abi_;
  const uint64_t fs_;
  base::UniqueFd fd_;
};

}  // namespace

int ApplyLandlock(const Grants& grants, std::vector<std::string>* missing) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, ll::kCreateRulesetVersion);
  if (abi < 1) {
    missing->push_back("landlock: " + Why(abi < 0 ? errno : ENOSYS));
    return 0;
  }
  Ruleset ruleset(static_cast<int>(abi), FsRights(static_cast<int>(abi)));
  if (const int err = ruleset.Create()) {
    missing->push_back("landlock: " + Why(err));
    return 0;
  }
  for (const std::string& dir : grants.read_dirs) {
    ruleset.AllowBeneath(dir, ll::kFsReadFile | ll::kFsReadDir, missing);
  }
  for (const std::string& file : grants.read_files) {
    ruleset.AllowBeneath(file, ll::kFsReadFile, missing);
  }
  for (const std::string& dir : grants.socket_dirs) {
    ruleset.AllowBeneath(dir, ll::kFsMakeSock | ll::kFsRemoveFile, missing);
  }
  if (grants.tcp_bind_port) ruleset.AllowBind(*grants.tcp_bind_port, missing);
  if (const int err = ruleset.RestrictSelf()) {
    missing->push_back("landlock: " + Why(err));
    return 0;
  }
  return static_cast<int>(abi);
}

}  // namespace morv::sandbox
