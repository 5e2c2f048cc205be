#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "base/unix_socket.h"

extern char** environ;

namespace morv::e2e {

std::string ProcessorPath() { return MORV_PROCESSOR_PATH; }

std::string FirstCpus(size_t n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "0";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE && n > 0; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
    --n;
  }
  return list;
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  chmod(path.c_str(), mode);
}

namespace {

// The service manager's variables, which a child gets only from its Launch.
bool IsManagerVariable(std::string_view entry) {
  for (std::string_view name : {"LISTEN_PID=", "LISTEN_FDS=", "LISTEN_FDNAMES=", "NOTIFY_SOCKET=",
                                "WATCHDOG_USEC=", "WATCHDOG_PID="}) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

// Writes the decimal digits of n and a NUL at out; async-signal-safe.
void WriteDecimal(char* out, long n) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  out[count] = '\0';
}

}  // namespace

Child::Child(std::vector<std::string> args, const Launch& launch) {
  base::UniqueFd out_read, out_write, err_read, err_write;
  if (!base::MakePipe(&out_read, &out_write) || !base::MakePipe(&err_read, &err_write)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_text = launch.prefix;
  argv_text.push_back(launch.program.empty() ? ProcessorPath() : launch.program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!IsManagerVariable(*e)) env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), launch.env.begin(), launch.env.end());
  const std::string pid_name = "LISTEN_PID=";
  std::optional<size_t> own_pid_slot;  // the entry the child completes
  if (!launch.listen_fds.empty()) {
    env_text.push_back("LISTEN_FDS=" + std::to_string(launch.listen_fds.size()));
    if (launch.listen_pid) {
      env_text.push_back(pid_name + std::to_string(*launch.listen_pid));
    } else {
      own_pid_slot = env_text.size();
      env_text.push_back(pid_name + std::string(24, ' '));
    }
  }
  std::vector<char*> argv, envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::vector<int>& fds = launch.listen_fds;
  std::vector<int> moved(fds.size());  // filled in the child, allocated here
  const base::UniqueFd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));

  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the test has threads.
    dup2(out_write.get(), 1);
    dup2(err_write.get(), 2);
    dup2(launch.stdin_fd >= 0 ? launch.stdin_fd : null_fd.get(), 0);
    // Out of the way first, since a descriptor may sit at another's target;
    // dup2 then clears close-on-exec on the target only.
    for (size_t i = 0; i < fds.size(); ++i) moved[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 100);
    for (size_t i = 0; i < fds.size(); ++i) dup2(moved[i], 3 + static_cast<int>(i));
    if (own_pid_slot) WriteDecimal(envp[*own_pid_slot] + pid_name.size(), getpid());
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const int fork_err = errno;
  if (pid_ < 0) throw std::runtime_error("fork failed: " + std::to_string(fork_err));
  // The child's copies of the write ends are its own: the readers see the
  // end of output once the child's are closed, so ours go now.
  out_write.reset();
  err_write.reset();
  if (launch.stderr_reader_gone) err_read.reset();
  out_reader_ =
      std::thread([this, fd = std::move(out_read)]() mutable { Pump(std::move(fd), false); });
  err_reader_ =
      std::thread([this, fd = std::move(err_read)]() mutable { Pump(std::move(fd), true); });
}

Child::~Child() {
  if (!exit_code_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Child::Pump(base::UniqueFd fd, bool is_stderr) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    base::MutexLock lock(&mu_);
    if (is_stderr) {
      err_.append(buf, static_cast<size_t>(n));
    } else {
      out_.append(buf, static_cast<size_t>(n));
    }
  }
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

bool Child::WaitForStderrAfter(const std::string& text, size_t* from,
                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      base::MutexLock lock(&mu_);
      const size_t at = err_.find(text, *from);
      if (at != std::string::npos) {
        *from = at + text.size();
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::string Child::Stdout() {
  base::MutexLock lock(&mu_);
  return out_;
}

std::string Child::Stderr() {
  base::MutexLock lock(&mu_);
  return err_;
}

NotifyReceiver::NotifyReceiver(std::string path) : path_(std::move(path)) {
  fd_ = base::BindUnix(path_, SOCK_DGRAM);
  if (!fd_) throw std::runtime_error("cannot bind the notification socket " + path_);
  collector_ = std::jthread([this](std::stop_token stop) { Collect(stop); });
}

NotifyReceiver::~NotifyReceiver() {
  collector_.request_stop();
  collector_.join();
}

void NotifyReceiver::Collect(std::stop_token stop) {
  char buf[4096];
  while (!stop.stop_requested()) {
    pollfd p = {fd_.get(), POLLIN, 0};
    if (stalled_ || poll(&p, 1, 20) <= 0) {
      if (stalled_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (stalled_) continue;
    const ssize_t n = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) continue;
    base::MutexLock lock(&mu_);
    received_.push_back(
        {std::string(buf, static_cast<size_t>(n)), std::chrono::steady_clock::now()});
  }
}

void NotifyReceiver::Stall() {
  stalled_ = true;
  // The collector may be between its check and its read: let it finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const base::UniqueFd filler = base::ConnectUnix(path_, SOCK_DGRAM);
  if (!filler) throw std::runtime_error("cannot reach the notification socket " + path_);
  static constexpr char kFiller[] = "FILLER=1";
  for (int i = 0; i < 100000; ++i) {
    if (send(filler.get(), kFiller, sizeof kFiller - 1, MSG_DONTWAIT) < 0) {
      if (errno == EAGAIN) return;
      throw std::runtime_error("filling the notification socket failed");
    }
  }
  throw std::runtime_error("the notification socket's queue never filled");
}

std::vector<NotifyReceiver::Message> NotifyReceiver::Received() {
  base::MutexLock lock(&mu_);
  return received_;
}

size_t NotifyReceiver::Count(const std::string& text, size_t from) {
  base::MutexLock lock(&mu_);
  size_t n = 0;
  for (size_t i = from; i < received_.size(); ++i) n += received_[i].text == text ? 1 : 0;
  return n;
}

std::optional<size_t> NotifyReceiver::WaitFor(const std::string& text, size_t from,
                                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      base::MutexLock lock(&mu_);
      for (size_t i = from; i < received_.size(); ++i) {
        if (received_[i].text == text) return i;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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

int FreePort() {
  const base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

std::string Scrape(int port) {
  const base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (write(fd.get(), request.data(), request.size()) != ssize_t(request.size())) return "";
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0;) response.append(buf, size_t(n));
  const size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

bool WaitForState(pid_t pid, char state) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == state) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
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

}  // namespace morv::e2e
