// Confinement the processor applies to itself: no_new_privs, a Landlock
// ruleset and a seccomp filter, so that a fault in its own code or a
// library's cannot be turned into reading other files, running programs,
// opening TCP connections or tracing other processes.
//
// Confine applies, in this order:
//   - PR_SET_NO_NEW_PRIVS;
//   - with grants, Landlock at the highest ABI the kernel reports, handling
//     every right that ABI knows: reading only beneath grants.read_dirs and
//     grants.read_files, making and removing sockets only beneath
//     grants.socket_dirs, nothing else on the file system (no execution, no
//     writes); where the ABI has TCP rules, binding only
//     grants.tcp_bind_port and connecting nowhere; where it has scopes, no
//     abstract Unix socket and no signal outside the process's domain;
//   - a seccomp filter that answers EPERM to the calls a processor never
//     makes (kDeniedCalls; ptrace stays allowed in sanitizer builds, whose
//     leak check traces the process). A deny list, so that a library that
//     starts using another call does not break the process.
// What the kernel or an outer sandbox refuses (ENOSYS, EOPNOTSUPP, EPERM) is
// reported in Report::missing and the rest still applies: confinement is
// never the reason the processor stops.
//
// Both confine the calling thread and the threads it starts afterwards. The
// seccomp filter is synchronised onto every thread of the process; Landlock
// is not on older kernels, so the caller confines before it starts any other
// thread. Irreversible: a process confined stays confined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morv::sandbox {

struct Grants {
  std::vector<std::string> read_dirs;    // read files and list directories beneath each
  std::vector<std::string> read_files;   // read these files
  std::vector<std::string> socket_dirs;  // make and remove sockets beneath each
  std::optional<uint16_t> tcp_bind_port = std::nullopt;  // none: no TCP bind at all
};

struct Report {
  bool no_new_privs = false;
  int landlock_abi = 0;      // the ABI in force; 0 when Landlock is not
  size_t seccomp_rules = 0;  // 0 when the filter is not in force
  // What could not be applied and why ("landlock: not supported by the
  // kernel"); empty when everything asked for is in force.
  std::vector<std::string> missing;
};

// The calls the filter refuses.
extern const std::span<const std::string_view> kDeniedCalls;

// grants null: no_new_privs and seccomp only (a command that reads what it
// was told and connects to the processor).
Report Confine(const Grants* grants);

}  // namespace morv::sandbox
