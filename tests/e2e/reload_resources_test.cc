// A thousand configuration reloads of the real executable, each adding,
// removing and changing a hundred bindings, with metrics on: the resident
// memory, the descriptors and the threads stay where they were after the
// first hundred.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "reload_fixture.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

// A free loopback port (closed again, so a listener may take it).
int FreePort() {
  const base::UniqueFd s(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// The value of one sample of GET /metrics, or -1.
double Sample(int port, const std::string& name) {
  const base::UniqueFd s(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (write(s.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return -1;
  }
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(s.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  const size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

// A figure of /proc/PID/status ("VmRSS", "Threads"), in its own unit.
long Status(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

using ReloadResourcesTest = ReloadFixture;

TEST_F(ReloadResourcesTest, ThousandReloadsLeaveMemoryDescriptorsAndThreadsFlat) {
  // A: b0..b199. B: b100..b299, b100..b199 reading other files.
  std::vector<Named> a, b;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "b" + std::to_string(i);
    Envelope(id + ".json", id + "-value");
    if (i < 200) a.push_back({id, id + ".json"});
    if (i >= 100) {
      Envelope(id + "-alt.json", id + "-alt");
      b.push_back({id, i < 200 ? id + "-alt.json" : id + ".json"});
    }
  }
  const std::string config_a = ConfigOf(root_, a), config_b = ConfigOf(root_, b);
  WriteConfig(config_a);
  const int port = FreePort();
  ASSERT_GT(port, 0);
  auto child = Start({"-metrics-address", "127.0.0.1:" + std::to_string(port)});

  struct Figures {
    long rss_kib, threads;
    double descriptors;
  };
  const auto measure = [&] {
    return Figures{Status(child->pid(), "VmRSS"), Status(child->pid(), "Threads"),
                   Sample(port, "process_open_fds")};
  };
  // Each of the listener's threads serves a scrape before anything is
  // measured: a thread's first scrape grows its own allocator arena, once.
  for (int i = 0; i < 8; ++i) ASSERT_GT(Sample(port, "process_open_fds"), 0);
  Figures warm{};
  for (int reload = 1; reload <= 1000; ++reload) {
    const bool to_b = reload % 2 == 1;
    WriteConfig(to_b ? config_b : config_a);
    ASSERT_TRUE(Reload(*child, R"(applied","added":100,"removed":100,"changed":100)"))
        << "reload " << reload;
    if (reload % 100 == 0) {
      EXPECT_EQ(Ask("b150"), to_b ? "Bearer b150-alt" : "Bearer b150-value");
      const Figures now = measure();
      std::printf("after %4d reloads: VmRSS %ld KiB, %ld threads, %.0f descriptors\n", reload,
                  now.rss_kib, now.threads, now.descriptors);
      if (reload == 100) warm = now;
    }
  }
  const Figures last = measure();
  EXPECT_EQ(last.threads, warm.threads);
  EXPECT_EQ(last.descriptors, warm.descriptors);
#ifndef MORV_SANITIZED
  // A sanitizer's runtime keeps freed memory in quarantine: there the
  // figures are only shown.
  EXPECT_LT(last.rss_kib, warm.rss_kib + 1024) << "resident memory grew with the reloads";
#endif
  Stop(*child);
}

}  // namespace
}  // namespace morv::e2e
