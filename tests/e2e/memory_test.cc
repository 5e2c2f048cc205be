// Credential values in the serving process's memory: after a binding is
// rotated several times with requests in between, no replaced value is left
// anywhere in the process's writable memory, and the current value lies only
// in pages kept out of core dumps. The processor runs as an unprivileged
// user, as the shipped unit runs it, and must not be dumpable.
//
// The process is read as an auditor would, through /proc/PID/smaps and
// /proc/PID/mem. A non-dumpable process of another user can only be read with
// CAP_SYS_PTRACE, so the test needs root and skips otherwise.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "base/unique_fd.h"
#include "processor_fixture.h"
#include "transport/raw_client.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

struct Mapping {
  uintptr_t start = 0, end = 0;
  std::string perms;
  std::string name;
  std::vector<std::string> flags;  // VmFlags
  bool Has(const std::string& flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  }
  std::string Describe() const {
    char range[64];
    std::snprintf(range, sizeof range, "%" PRIxPTR "-%" PRIxPTR, start, end);
    std::string text =
        std::string(range) + " " + perms + " " + (name.empty() ? "[anon]" : name) + " [";
    for (const std::string& f : flags) text += f + " ";
    return text + "]";
  }
};

std::vector<Mapping> ReadMappings(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<Mapping> out;
  std::string line;
  while (std::getline(smaps, line)) {
    uintptr_t start = 0, end = 0;
    char perms[8] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %7s %*s %*s %*s%n", &start, &end,
                    perms, &consumed) == 3) {
      Mapping m{start, end, perms, "", {}};
      std::string rest = line.substr(static_cast<size_t>(consumed));
      m.name = rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
      out.push_back(m);
    } else if (line.rfind("VmFlags:", 0) == 0 && !out.empty()) {
      std::istringstream flags(line.substr(8));
      for (std::string f; flags >> f;) out.back().flags.push_back(f);
    }
  }
  return out;
}

// Occurrences of each needle in each writable mapping (key: mapping index).
using Hits = std::map<size_t, std::vector<size_t>>;

Hits ScanWritable(pid_t pid, const std::vector<Mapping>& maps,
                  const std::vector<std::string>& needles) {
  const base::UniqueFd mem(
      open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(mem) << "open /proc/PID/mem: " << std::strerror(errno);
  Hits hits;
  if (!mem) return hits;
  size_t longest = 0;
  for (const std::string& n : needles) longest = std::max(longest, n.size());
  constexpr size_t kChunk = 1 << 20;
  std::string buf;
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    if (m.perms.find('w') == std::string::npos) continue;
    std::vector<size_t> counts(needles.size());
    // Chunks overlap by a needle's length, so that a value across a chunk
    // boundary is found; only hits starting in the chunk's own part count.
    for (uintptr_t at = m.start; at < m.end; at += kChunk) {
      const size_t own = std::min<uintptr_t>(kChunk, m.end - at);
      const size_t want = std::min<uintptr_t>(own + longest, m.end - at);
      buf.resize(want);
      const ssize_t got = pread(mem.get(), buf.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;  // e.g. a guard region
      const std::string_view view(buf.data(), static_cast<size_t>(got));
      for (size_t n = 0; n < needles.size(); ++n) {
        for (size_t pos = view.find(needles[n]); pos != std::string_view::npos && pos < own;
             pos = view.find(needles[n], pos + 1)) {
          ++counts[n];
        }
      }
    }
    if (std::any_of(counts.begin(), counts.end(), [](size_t c) { return c > 0; })) hits[i] = counts;
  }
  return hits;
}

// Checks a scan for the values needles[0..current] (the last one served):
// no replaced value anywhere, the current one only in pages kept out of core
// dumps, at least once. Prints what was found.
void ExpectOnlyCurrentInNoDumpPages(const std::vector<Mapping>& maps, const Hits& hits,
                                    size_t current, const std::string& scenario) {
  size_t current_kept = 0, current_exposed = 0, replaced = 0;
  std::string report;
  for (const auto& [index, counts] : hits) {
    const Mapping& m = maps[index];
    report += "  " + m.Describe() + ":";
    for (size_t n = 0; n < counts.size(); ++n) {
      if (counts[n] > 0) report += " v" + std::to_string(n + 1) + "x" + std::to_string(counts[n]);
    }
    report += "\n";
    for (size_t n = 0; n < current; ++n) replaced += counts[n];
    (m.Has("dd") ? current_kept : current_exposed) += counts[current];
  }
  std::cout << scenario << ": current value " << current_kept << " copies in no-dump pages, "
            << current_exposed << " elsewhere; replaced values found: " << replaced << "\n"
            << report;
  EXPECT_EQ(replaced, 0u) << scenario << "\n" << report;
  EXPECT_EQ(current_exposed, 0u) << scenario << "\n" << report;
  EXPECT_GE(current_kept, 1u) << scenario << "\n" << report;
}

std::string RandomHex(size_t n) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

class CredentialMemoryTest : public ProcessorFixture {
 protected:
  // The layout a processor of another user can use: the credential root and
  // its files owned by root (a trusted owner) and readable, the socket in a
  // directory of the processor's user.
  void SetUpForNobody() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    const std::string run = dir_ / "run";
    std::filesystem::create_directory(run);
    ASSERT_EQ(chown(run.c_str(), kNobody, kNobody), 0);
    socket_ = run + "/ext_proc.sock";
    launcher_ = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }

  // Why this process cannot read the processor's memory as an auditor
  // would; empty when it can.
  static std::string WhyNotReadable() {
#ifdef MORV_SANITIZED
    return "a sanitizer build keeps its runtime's allocator (freed blocks are not wiped), and "
           "its leak checker cannot attach to a non-dumpable process of another user";
#endif
    if (geteuid() != 0) {
      return "reading a non-dumpable process of another user through /proc/PID/mem needs root "
             "(CAP_SYS_PTRACE); running as uid " +
             std::to_string(geteuid());
    }
    if (access("/usr/bin/setpriv", X_OK) != 0) return "setpriv (util-linux) is missing";
    return "";
  }

  void Put(const std::string& id, const std::string& content) {
    const std::string tmp = root_ + "/." + id + ".tmp";
    WriteFile(tmp, content, 0644);
    std::filesystem::rename(tmp, File(id));
  }
};

TEST_F(CredentialMemoryTest, ReplacedValuesGoneCurrentOnlyInNoDumpPages) {
  if (const std::string why = WhyNotReadable(); !why.empty()) GTEST_SKIP() << why;
  SetUpForNobody();

  const std::string mark = RandomHex(24);
  auto value = [&](int v) { return "S3CR3T-" + mark + "-v" + std::to_string(v); };
  auto served = [&](int v) { return "Bearer " + value(v); };
  constexpr int kGenerations = 6;

  Put("alpha", EnvelopeJson(1, value(1)));
  WriteFile(dir_ / "config.json", ConfigJson(root_, {"alpha"}), 0644);
  auto child = Start();
  ASSERT_EQ(WaitFor("alpha", served(1)), served(1)) << child->Stderr();
  for (int v = 2; v <= kGenerations; ++v) {
    Put("alpha", EnvelopeJson(v, value(v)));
    ASSERT_EQ(WaitFor("alpha", served(v)), served(v)) << child->Stderr();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Ask("alpha"), served(v));
  }
  // At rest: a reconcile pass has re-read the file, requests have ended.
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(Ask("alpha"), served(kGenerations));
  std::this_thread::sleep_for(200ms);

  // Not dumpable: the kernel gives the process's /proc entries to root.
  for (const char* entry : {"status", "maps", "mem", "environ"}) {
    struct stat st {};
    const std::string path = "/proc/" + std::to_string(child->pid()) + "/" + entry;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
#ifdef MORV_ALLOW_CORE_DUMPS
    EXPECT_EQ(st.st_uid, kNobody) << path << ": a build with core dumps allowed stays dumpable";
#else
    EXPECT_EQ(st.st_uid, 0u) << path << ": the processor is dumpable";
#endif
  }

  std::vector<std::string> needles;
  for (int v = 1; v <= kGenerations; ++v) needles.push_back(value(v));
  const std::vector<Mapping> maps = ReadMappings(child->pid());
  ASSERT_FALSE(maps.empty());
  const Hits hits = ScanWritable(child->pid(), maps, needles);
  ExpectOnlyCurrentInNoDumpPages(maps, hits, kGenerations - 1, "at rest");
  const size_t current = kGenerations - 1;

  // Locked in memory too, unless the limit cannot hold the arena (which the
  // processor reports once).
  rlimit memlock{};
  getrlimit(RLIMIT_MEMLOCK, &memlock);
  if (memlock.rlim_cur >= (1u << 20)) {
    for (const auto& [index, counts] : hits) {
      if (counts[current] > 0) {
        EXPECT_TRUE(maps[index].Has("lo")) << maps[index].Describe();
      }
    }
    EXPECT_EQ(child->Stderr().find("credential_memory"), std::string::npos) << child->Stderr();
  }
  Stop(*child);
}

// The first pass alone, before any request: one value, read once from an
// envelope compact or spread over blanks and newlines, lies only in the
// no-dump pages. The lengths straddle the inline buffers of
// short strings and the tokenizer's growth steps, where a copy of the value
// may land on the stack rather than in a freed block. Each case runs on a
// fresh processor.
TEST_F(CredentialMemoryTest, FirstPassLeavesNoCopyOfAnyLength) {
  if (const std::string why = WhyNotReadable(); !why.empty()) GTEST_SKIP() << why;
  SetUpForNobody();
  WriteFile(dir_ / "config.json", ConfigJson(root_, {"alpha"}), 0644);

  const auto compact = [](const std::string& value) { return EnvelopeJson(1, value); };
  const auto spaced = [](const std::string& value) {
    return "{\n  \"schema_version\" : 1,\n  \"kv_version\": 1 ,\n  \"value\": \"" + value +
           "\" ,\n\t\"rotation_deadline\":  \"" + std::string(testkit::kFarDeadline) +
           "\",\n  \"expires_at\": \"\"\n}\n";
  };
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>>
      layouts = {{"compact", compact}, {"spaced", spaced}};
  for (const size_t length : {15, 16, 31, 32, 255, 256, 4096}) {
    for (const auto& [layout, envelope] : layouts) {
      const std::string scenario = layout + " envelope, " + std::to_string(length) + "-byte value";
      const std::string value = RandomHex(length);
      Put("alpha", envelope(value));
      // Ready: the first pass has ended. Read before any request, so that
      // only the store has handled the value.
      auto child = Start({"-log-level", "warn"});
      const std::vector<Mapping> maps = ReadMappings(child->pid());
      ASSERT_FALSE(maps.empty());
      ExpectOnlyCurrentInNoDumpPages(maps, ScanWritable(child->pid(), maps, {value}), 0, scenario);
      EXPECT_EQ(Ask("alpha"), "Bearer " + value) << child->Stderr();
      Stop(*child);
    }
  }
}

// The transport's buffers: answers carry the value through a connection's
// output, its streams and nghttp2. Whatever a client does with its
// connection, once it is gone no copy of the value is left outside the
// no-dump pages, and no copy of a replaced value anywhere. Each scenario runs
// on a fresh processor.
TEST_F(CredentialMemoryTest, ClientsOfEveryKindLeaveNoCopyBehind) {
  if (const std::string why = WhyNotReadable(); !why.empty()) GTEST_SKIP() << why;
  SetUpForNobody();
  WriteFile(dir_ / "config.json", ConfigJson(root_, {"alpha"}), 0644);

  const std::string message = transport::RawClient::Frame(RequestHeadersMessage("/x"));
  const auto metadata = BindingMetadata("alpha");
  // Opens n calls, each sending its request and half-closing.
  const auto open_calls = [&](transport::RawClient& raw, int n) {
    std::vector<int32_t> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(raw.Open(kProcessMethod, metadata));
      raw.Send(ids.back(), message, 16384, /*end_stream=*/true);
    }
    return ids;
  };
  // A burst of multiplexed calls on one connection, all read to their end.
  const auto burst = [&](const std::string& expected) {
    auto raw = transport::RawClient::Connect(socket_);
    ASSERT_NE(raw, nullptr);
    const std::vector<int32_t> ids = open_calls(*raw, 300);
    ASSERT_TRUE(raw->Pump([&] {
      return std::all_of(ids.begin(), ids.end(),
                         [&](int32_t id) { return raw->response(id).closed; });
    }));
    for (int32_t id : ids) {
      EXPECT_NE(raw->response(id).body.find(expected), std::string::npos) << id;
    }
  };

  struct Scenario {
    std::string name;
    // Runs the client against a processor serving value(1); returns the
    // generation served at the end.
    std::function<int(const std::function<std::string(int)>&)> run;
  };
  const std::vector<Scenario> scenarios = {
      {"a multiplexed burst",
       [&](const auto& value) {
         burst(value(1));
         return 1;
       }},
      {"a client granting no window that goes away",
       [&](const auto&) {
         auto raw = transport::RawClient::Connect(socket_, transport::RawClient::Windows::kZero);
         EXPECT_NE(raw, nullptr);
         if (raw == nullptr) return 1;
         const std::vector<int32_t> ids = open_calls(*raw, 50);
         // Answered as far as the window lets: the response HEADERS.
         EXPECT_TRUE(raw->Pump([&] {
           return std::all_of(ids.begin(), ids.end(),
                              [&](int32_t id) { return !raw->response(id).headers.empty(); });
         }));
         return 1;
       }},
      {"a client that stops reading and goes away",
       [&](const auto&) {
         auto raw = transport::RawClient::Connect(socket_, transport::RawClient::Windows::kHuge);
         EXPECT_NE(raw, nullptr);
         if (raw == nullptr) return 1;
         open_calls(*raw, 3000);
         raw->FlushWrites();
         EXPECT_TRUE(raw->WaitUnread(10s));
         std::this_thread::sleep_for(1s);  // the server answers until its buffer is full
         return 1;
       }},
      {"a rotation after a burst",
       [&](const auto& value) {
         burst(value(1));
         Put("alpha", EnvelopeJson(2, value(2)));
         EXPECT_EQ(WaitFor("alpha", "Bearer " + value(2)), "Bearer " + value(2));
         burst(value(2));
         return 2;
       }},
  };
  for (const Scenario& scenario : scenarios) {
    const std::string mark = RandomHex(24);
    const auto value = [&](int v) { return "S3CR3T-" + mark + "-v" + std::to_string(v); };
    Put("alpha", EnvelopeJson(1, value(1)));
    auto child = Start();
    ASSERT_EQ(WaitFor("alpha", "Bearer " + value(1)), "Bearer " + value(1)) << child->Stderr();
    const int served = scenario.run(value);
    // The client is gone: the server has closed its side of the connection.
    std::this_thread::sleep_for(500ms);

    std::vector<std::string> needles;
    for (int v = 1; v <= served; ++v) needles.push_back(value(v));
    const std::vector<Mapping> maps = ReadMappings(child->pid());
    ASSERT_FALSE(maps.empty());
    ExpectOnlyCurrentInNoDumpPages(maps, ScanWritable(child->pid(), maps, needles), served - 1,
                                   scenario.name);
    Stop(*child);
    std::filesystem::remove(File("alpha"));
  }
}

}  // namespace
}  // namespace morv::e2e
