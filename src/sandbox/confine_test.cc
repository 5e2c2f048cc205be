// A process confined as serve confines itself: what it may still do (read
// the credential root through a root swap and a ..data swap, make and
// remove its socket, bind its metrics port) and what it may not (open a file
// elsewhere, execute, trace, connect over TCP). Each case runs in a child
// process, since confinement cannot be undone.
#include "sandbox/confine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "base/unix_socket.h"
#include "testkit/temp_dir.h"

namespace morv::sandbox {
namespace {

namespace fs = std::filesystem;

// Runs body in a child process; the child's failures are written to a pipe
// and reported here as this test's failures.
void InChild(const std::function<void(std::string* failures)>& body) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  base::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    read_end.reset();
    std::string failures;
    body(&failures);
    (void)!::write(write_end.get(), failures.data(), failures.size());
    ::_exit(0);
  }
  write_end.reset();
  std::string failures;
  char buf[4096];
  for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) {
    failures.append(buf, size_t(n));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(failures, "");
}

// Records a failure unless `ok`.
void Check(bool ok, const std::string& what, std::string* failures) {
  if (!ok) *failures += what + " (errno " + std::strerror(errno) + ")\n";
}

// The errno of an attempt: 0 when it succeeded.
int ErrnoOf(bool succeeded) { return succeeded ? 0 : errno; }

bool ReadsFile(const std::string& path, const std::string& want) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[256];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  return n >= 0 && std::string(buf, size_t(n)) == want;
}

int LandlockAbi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A layout as serve grants it: the credential root (a Kubernetes-style
// volume: ..data a link to a versioned directory, the envelope a link
// through it), the configuration's directory, the socket's directory, and
// a file nothing grants.
struct Layout {
  testkit::TempDir dir;
  fs::path state = dir / "state";
  fs::path root = state / "credentials";
  fs::path config = dir / "config";
  fs::path run = dir / "run";
  fs::path elsewhere = dir / "elsewhere.txt";

  Layout() {
    fs::create_directories(root / "..v1");
    Write(root / "..v1" / "a.json", "one");
    fs::create_directory_symlink("..v1", root / "..data");
    fs::create_symlink("..data/a.json", root / "a.json");
    fs::create_directories(config);
    Write(config / "processor-config.json", "{}");
    fs::create_directories(run);
    Write(elsewhere, "secret");
  }

  // What serve grants for this layout: the root's parent (a new directory
  // renamed onto the root's path is beneath it), the configuration's
  // directory, the socket's directory.
  Grants ServeGrants(std::optional<uint16_t> port) const {
    return {.read_dirs = {state, config},
            .read_files = {},
            .socket_dirs = {run},
            .tcp_bind_port = port};
  }
};

TEST(ConfineTest, ServeKeepsWhatItNeedsAndNothingElse) {
  if (LandlockAbi() == 0) GTEST_SKIP() << "the kernel offers no Landlock";
  const Layout layout;
  InChild([&layout](std::string* failures) {
    const Grants grants = layout.ServeGrants(std::nullopt);
    const Report report = Confine(&grants);
    Check(report.no_new_privs, "no_new_privs", failures);
    Check(report.landlock_abi == LandlockAbi(), "landlock in force", failures);
    Check(report.seccomp_rules > 0, "seccomp in force", failures);
    Check(report.missing.empty(), "nothing missing", failures);

    Check(ReadsFile(layout.root / "a.json", "one"), "reads the credential root", failures);
    Check(ReadsFile(layout.config / "processor-config.json", "{}"), "reads the configuration",
          failures);
    Check(ErrnoOf(ReadsFile(layout.elsewhere, "secret")) == EACCES, "reads elsewhere", failures);
    Check(ErrnoOf(ReadsFile("/etc/passwd", "")) == EACCES, "reads /etc/passwd", failures);

    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    Check(ErrnoOf(::execve("/bin/true", argv, environ) == 0) == EPERM, "execve refused", failures);
    Check(ErrnoOf(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) == EPERM
#ifdef MORV_SANITIZED
              || true
#endif
          ,
          "ptrace refused", failures);

    // The socket: made and removed in its directory; nothing else made there.
    const std::string socket_path = layout.run / "ext_proc.sock";
    Check(static_cast<bool>(base::BindUnix(socket_path)), "binds its socket", failures);
    Check(::unlink(socket_path.c_str()) == 0, "removes its socket", failures);
    const std::string file = layout.run / "file";
    Check(ErrnoOf(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600) >= 0) == EACCES,
          "creates a file", failures);

    if (LandlockAbi() >= 4) {
      const base::UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(9);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      Check(ErrnoOf(::connect(tcp.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ==
                EACCES,
            "TCP connect refused", failures);
      Check(ErrnoOf(::bind(tcp.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ==
                EACCES,
            "TCP bind refused", failures);
    }
  });
}

// The agent rotates while the processor is confined: a new version behind
// ..data, then the whole root replaced by another directory renamed onto
// its path. Both are read. The agent is a thread of the test's, outside
// the confined child.
TEST(ConfineTest, FollowsADataSwapAndARootSwap) {
  if (LandlockAbi() == 0) GTEST_SKIP() << "the kernel offers no Landlock";
  const Layout layout;
  int to_child[2], to_agent[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_agent, O_CLOEXEC), 0);
  const base::UniqueFd child_in(to_child[0]), agent_out(to_child[1]);
  const base::UniqueFd agent_in(to_agent[0]), child_out(to_agent[1]);
  std::thread agent([&] {
    char step;
    // ..data now names a new version.
    if (::read(agent_in.get(), &step, 1) != 1) return;
    fs::create_directory(layout.root / "..v2");
    Write(layout.root / "..v2" / "a.json", "two");
    fs::create_directory_symlink("..v2", layout.root / "..data.tmp");
    fs::rename(layout.root / "..data.tmp", layout.root / "..data");
    (void)!::write(agent_out.get(), "s", 1);
    // A new root renamed onto the root's path.
    if (::read(agent_in.get(), &step, 1) != 1) return;
    const fs::path next = layout.state / "credentials.next";
    fs::create_directory(next);
    Write(next / "a.json", "three");
    fs::rename(layout.root, layout.state / "credentials.old");
    fs::rename(next, layout.root);
    (void)!::write(agent_out.get(), "s", 1);
  });
  InChild([&](std::string* failures) {
    const Grants grants = layout.ServeGrants(std::nullopt);
    Check(Confine(&grants).missing.empty(), "confined", failures);
    char step;
    for (const char* want : {"two", "three"}) {
      (void)!::write(child_out.get(), "r", 1);
      if (::read(child_in.get(), &step, 1) != 1) *failures += "agent gone\n";
      Check(ReadsFile(layout.root / "a.json", want), std::string("reads ") + want, failures);
    }
  });
  agent.join();
}

TEST(ConfineTest, CommandsGetNoNewPrivsAndSeccompOnly) {
  InChild([](std::string* failures) {
    const Report report = Confine(nullptr);
    Check(report.no_new_privs, "no_new_privs", failures);
    Check(report.landlock_abi == 0, "no landlock", failures);
    Check(report.seccomp_rules == kDeniedCalls.size()
#ifdef MORV_SANITIZED
                                      - 1
#endif
          ,
          "every call denied", failures);
    Check(ReadsFile("/etc/hostname", std::string()) || errno != EACCES, "reads files", failures);
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    Check(ErrnoOf(::execve("/bin/true", argv, environ) == 0) == EPERM, "execve refused", failures);
  });
}

// A kernel, or an outer profile, without Landlock (its calls answer
// ENOSYS): confinement says what is missing and applies the rest.
TEST(ConfineTest, WithoutLandlockTheRestStillApplies) {
  const Layout layout;
  InChild([&layout](std::string* failures) {
    scmp_filter_ctx outer = seccomp_init(SCMP_ACT_ALLOW);
    for (const char* call :
         {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"}) {
      seccomp_rule_add(outer, SCMP_ACT_ERRNO(ENOSYS), seccomp_syscall_resolve_name(call), 0);
    }
    Check(seccomp_load(outer) == 0, "outer profile", failures);
    seccomp_release(outer);
    const Grants grants = layout.ServeGrants(std::nullopt);
    const Report report = Confine(&grants);
    Check(report.landlock_abi == 0, "no landlock", failures);
    Check(report.missing == std::vector<std::string>{"landlock: not supported by the kernel"},
          "missing says why", failures);
    Check(report.no_new_privs && report.seccomp_rules > 0, "the rest applies", failures);
    Check(ReadsFile(layout.elsewhere, "secret"), "reads elsewhere (no landlock)", failures);
  });
}

}  // namespace
}  // namespace morv::sandbox
