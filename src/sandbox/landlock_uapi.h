// The kernel's Landlock interface (its published UAPI) as far as this
// processor uses it, including what Debian 12's kernel headers, which stop
// at ABI 2, do not describe: the truncate right (ABI 3), TCP rules (ABI 4),
// the device ioctl right (ABI 5) and scoping (ABI 6). Each is used only when
// the running kernel reports an ABI that knows it (landlock.cc).
#pragma once

#include <cstdint>

namespace morv::sandbox::uapi {

// landlock_create_ruleset's flag: answer the ABI version instead.
inline constexpr uint32_t kCreateRulesetVersion = 1u << 0;

// struct landlock_ruleset_attr, whole as of ABI 6. A kernel of an older ABI
// is given only the members it knows (the size says how many).
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;  // ABI 4
  uint64_t scoped;              // ABI 6
};
inline constexpr unsigned long kRulesetAttrSizeAbi1 = 8;
inline constexpr unsigned long kRulesetAttrSizeAbi4 = 16;
inline constexpr unsigned long kRulesetAttrSizeAbi6 = 24;

// enum landlock_rule_type.
inline constexpr int kRulePathBeneath = 1;
inline constexpr int kRuleNetPort = 2;  // ABI 4

// struct landlock_path_beneath_attr (packed in the kernel's header).
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};
// struct landlock_net_port_attr.
struct NetPortAttr {
  uint64_t allowed_access;
  uint64_t port;
};

// File-system rights.
inline constexpr uint64_t kFsExecute = 1ull << 0;
inline constexpr uint64_t kFsWriteFile = 1ull << 1;
inline constexpr uint64_t kFsReadFile = 1ull << 2;
inline constexpr uint64_t kFsReadDir = 1ull << 3;
inline constexpr uint64_t kFsRemoveDir = 1ull << 4;
inline constexpr uint64_t kFsRemoveFile = 1ull << 5;
inline constexpr uint64_t kFsMakeChar = 1ull << 6;
inline constexpr uint64_t kFsMakeDir = 1ull << 7;
inline constexpr uint64_t kFsMakeReg = 1ull << 8;
inline constexpr uint64_t kFsMakeSock = 1ull << 9;
inline constexpr uint64_t kFsMakeFifo = 1ull << 10;
inline constexpr uint64_t kFsMakeBlock = 1ull << 11;
inline constexpr uint64_t kFsMakeSym = 1ull << 12;
inline constexpr uint64_t kFsRefer = 1ull << 13;     // ABI 2
inline constexpr uint64_t kFsTruncate = 1ull << 14;  // ABI 3
inline constexpr uint64_t kFsIoctlDev = 1ull << 15;  // ABI 5

// TCP rights (ABI 4).
inline constexpr uint64_t kNetBindTcp = 1ull << 0;
inline constexpr uint64_t kNetConnectTcp = 1ull << 1;

// Scopes (ABI 6).
inline constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;
inline constexpr uint64_t kScopeSignal = 1ull << 1;

}  // namespace morv::sandbox::uapi
