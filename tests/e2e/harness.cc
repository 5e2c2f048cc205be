#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace morv::e2e {

std::string ProcessorPath() { return MORV_PROCESSOR_PATH; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "morv-e2e-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  std::filesystem::permissions(path_, std::filesystem::perms(0700));
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  chmod(path.c_str(), mode);
}

Child::Child(std::vector<std::string> args, int stdin_fd)
    : Child(ProcessorPath(), std::move(args), stdin_fd) {}

Child::Child(std::string program, std::vector<std::string> args, int stdin_fd) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }

  std::vector<char*> argv{program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  out_reader_ = std::thread([this, fd = out[0]] { Pump(fd, &out_); });
  err_reader_ = std::thread([this, fd = err[0]] { Pump(fd, &err_); });
}

Child::~Child() {
  if (!exit_code_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Child::Pump(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

void Child::Signal(int sig) const { kill(pid_, sig); }

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Child::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Child::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Child::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

RunResult RunProcessor(std::vector<std::string> args, std::chrono::milliseconds limit) {
  Child child(std::move(args));
  RunResult result;
  std::optional<int> code = child.Wait(limit);
  result.exit_code = code.value_or(-1);
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

bool WaitForSocket(const std::string& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ConfigJson(const std::string& root, const std::vector<std::string>& ids) {
  std::string json = R"({"schema_version":1,"credential_root":")" + root + R"(","bindings":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    if (i > 0) json += ',';
    json += R"({"id":")" + id + R"(","service":"svc-)" + id +
            R"(","namespace":"default","partition":"default","file":")" + id +
            R"(.json","header_name":"authorization","header_scheme":"Bearer"})";
  }
  return json + "]}";
}

std::string EnvelopeJson(const std::string& value, int kv_version, const std::string& deadline) {
  return R"({"schema_version":1,"kv_version":)" + std::to_string(kv_version) +
         R"(,"value":")" + value + R"(","rotation_deadline":")" + deadline +
         R"(","expires_at":""})";
}

}  // namespace morv::e2e
