// The seccomp deny list, built with libseccomp.
#include <seccomp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "sandbox/steps.h"

namespace morv::sandbox {
namespace {

constexpr std::array<std::string_view, 37> kDenied = {
    "execve",
    "execveat",
    "ptrace",
    "process_vm_readv",
    "process_vm_writev",
    "mount",
    "umount2",
    "pivot_root",
    "chroot",
    "fsopen",
    "fsmount",
    "fsconfig",
    "move_mount",
    "open_tree",
    "mount_setattr",
    "bpf",
    "perf_event_open",
    "init_module",
    "finit_module",
    "delete_module",
    "kexec_load",
    "kexec_file_load",
    "reboot",
    "swapon",
    "swapoff",
    "setns",
    "unshare",
    "add_key",
    "request_key",
    "keyctl",
    "userfaultfd",
    "io_uring_setup",
    "io_uring_enter",
    "io_uring_register",
    "personality",
    "acct",
    "quotactl",
};

// libseccomp reports errors as negative errno values.
std::string Why(int rc) { return std::strerror(-rc); }

struct ReleaseFilter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

}  // namespace

const std::span<const std::string_view> kDeniedCalls = kDenied;

size_t ApplySeccomp(std::vector<std::string>* missing) {
  const std::unique_ptr<void, ReleaseFilter> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) {
    missing->push_back("seccomp: cannot make a filter");
    return 0;
  }
  // Onto every thread the process has now, not only the calling one; a
  // binary tree keeps the filter's cost per call to a few comparisons.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_TSYNC, 1); rc != 0) {
    missing->push_back("seccomp: " + Why(rc));
    return 0;
  }
  (void)seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2);
  size_t rules = 0;
  for (const std::string_view call : kDenied) {
#ifdef MORV_SANITIZED
    // LeakSanitizer stops the process's threads with ptrace at exit.
    if (call == "ptrace") continue;
#endif
    const int number = seccomp_syscall_resolve_name(std::string(call).c_str());
    if (number == __NR_SCMP_ERROR) {
      missing->push_back("seccomp: unknown call " + std::string(call));
      continue;
    }
    if (int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), number, 0); rc != 0) {
      missing->push_back("seccomp: " + std::string(call) + ": " + Why(rc));
      continue;
    }
    ++rules;
  }
  if (int rc = seccomp_load(ctx.get()); rc != 0) {
    missing->push_back("seccomp: " + Why(rc));
    return 0;
  }
  return rules;
}

}  // namespace morv::sandbox
