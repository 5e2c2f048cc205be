// What an operator sees at the recommended log level (warn): one line per
// binding that stops being served, with its reason, none repeated on later
// passes; the same reason and the rotations in the scrape.
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "processor_fixture.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

// The time `ahead` from now, as an envelope writes it.
std::string UtcIn(std::chrono::seconds ahead) {
  const time_t t = time(nullptr) + ahead.count();
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The value of one sample line in a scrape ("name{labels}"), or -1.
double Sample(const std::string& scrape, const std::string& series) {
  const size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(scrape.substr(at + series.size() + 2));
}

class DiagnosisTest : public ProcessorFixture {
 protected:
  // Makes the processor run one pass over every binding (a directory made
  // in the root may change any binding's path) and waits for it to end.
  void FullPass() {
    const double before = Sample(Scrape(port_), "morv_credential_reload_passes_total");
    std::filesystem::create_directory(root_ + "/pass-" + std::to_string(++passes_));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Sample(Scrape(port_), "morv_credential_reload_passes_total") <= before) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no pass ran";
      std::this_thread::sleep_for(20ms);
    }
  }

  // Rotates the binding to a file of the given mode.
  void RotateWithMode(const std::string& id, const std::string& content, mode_t mode) {
    const std::string tmp = root_ + "/." + id + ".tmp";
    WriteFile(tmp, content);
    ASSERT_EQ(chmod(tmp.c_str(), mode), 0);
    std::filesystem::rename(tmp, File(id));
  }

  int port_ = FreePort();
  int passes_ = 0;
};

TEST_F(DiagnosisTest, EachTransitionLogsOneLineAtWarnWithItsReason) {
  Configure({"gone", "loose", "back", "margin", "turn"});
  std::filesystem::remove(File("gone"));
  // Within the safety margin a few seconds after the start.
  WriteFile(File("margin"), EnvelopeJson(1, "margin-1", UtcIn(36s)));
  auto child =
      Start({"-log-level", "warn", "-metrics-address", "127.0.0.1:" + std::to_string(port_)});

  RotateWithMode("loose", EnvelopeJson(1, "loose-1"), 0660);
  EXPECT_EQ(WaitFor("loose", "HTTP 503"), "HTTP 503");
  Rotate("back", EnvelopeJson(3, "back-3"));
  EXPECT_EQ(WaitFor("back", "Bearer back-3"), "Bearer back-3");
  Rotate("back", EnvelopeJson(2, "back-2"));
  EXPECT_EQ(WaitFor("back", "HTTP 503"), "HTTP 503");
  EXPECT_EQ(WaitFor("margin", "HTTP 503", 15s), "HTTP 503");
  ASSERT_NO_FATAL_FAILURE(FullPass());  // notices the margin the lookups judged
  for (int v = 2; v <= 4; ++v) {
    const std::string value = "turn-" + std::to_string(v);
    Rotate("turn", EnvelopeJson(v, value));
    EXPECT_EQ(WaitFor("turn", "Bearer " + value), "Bearer " + value);
  }
  Rotate("loose", EnvelopeJson(2, "loose-2"));  // served again
  EXPECT_EQ(WaitFor("loose", "Bearer loose-2"), "Bearer loose-2");
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(FullPass());

  const struct {
    const char* binding;
    const char* reason;
  } unavailable[] = {{"gone", "missing"},
                     {"loose", "unsafe_mode"},
                     {"back", "kv_version_rollback"},
                     {"margin", "deadline_margin"}};
  const std::string scrape = Scrape(port_);
  const std::string log = child->Stderr();
  for (const auto& u : unavailable) {
    const std::string line = std::string(R"("msg":"credential_unavailable","binding_id":")") +
                             u.binding + R"(","reason":")" + u.reason + "\"";
    EXPECT_EQ(Count(log, line), 1) << u.binding << "\n" << log;
    const std::string series = std::string("morv_credential_unavailable_reason{binding=\"") +
                               u.binding + "\",reason=\"" + u.reason + "\"}";
    // The binding served again has no series.
    EXPECT_EQ(Sample(scrape, series), std::string(u.binding) == "loose" ? -1 : 1) << series << "\n"
                                                                                  << scrape;
  }
  EXPECT_EQ(Count(log, "credential_unavailable"), std::size(unavailable)) << log;
  EXPECT_EQ(Count(scrape, "\nmorv_credential_unavailable_reason{"), 3) << scrape;
  // At warn the served line (INFO) is not written.
  EXPECT_EQ(Count(log, "credential_served"), 0) << log;

  // Idle passes re-accept the same generations: no rotation.
  for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(FullPass());
  const std::string idle = Scrape(port_);
  const struct {
    const char* binding;
    double rotations;  // -1: no series
  } rotations[] = {{"gone", -1}, {"loose", 2}, {"back", 2}, {"margin", 1}, {"turn", 4}};
  for (const auto& r : rotations) {
    EXPECT_EQ(
        Sample(idle, std::string("morv_credential_rotations_total{binding=\"") + r.binding + "\"}"),
        r.rotations)
        << r.binding << "\n"
        << idle;
  }
  EXPECT_EQ(Count(child->Stderr(), "credential_unavailable"), std::size(unavailable));
  Stop(*child);
}

}  // namespace
}  // namespace morv::e2e
