// Secret hygiene: a distinctive credential taken through every outcome of
// the store and of the request handler never shows up in anything the
// processor writes, even at the debug log level.
#include <sys/stat.h>

#include <ctime>
#include <random>

#include "processor_fixture.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

std::string RandomHex(size_t n) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

// A UTC timestamp `from_now` away, in the envelope's format.
std::string UtcIn(std::chrono::seconds from_now) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Envelope(const std::string& value, int version, const std::string& deadline,
                     const std::string& expires_at) {
  return R"({"schema_version":1,"kv_version":)" + std::to_string(version) + R"(,"value":")" +
         value + R"(","rotation_deadline":")" + deadline + R"(","expires_at":")" + expires_at +
         R"("})";
}

class SecretHygieneTest : public ProcessorFixture {};

TEST_F(SecretHygieneTest, NoOutcomeWritesTheSecret) {
  // The random part alone is searched for, so that a shortened or
  // re-framed print of the secret is caught too.
  const std::string mark = RandomHex(24);
  const std::string secret = "S3CR3T-" + mark;
  auto value = [&](int v) { return secret + "-" + std::to_string(v); };
  auto served = [&](int v) { return "Bearer " + value(v); };
  const std::string far = "2099-01-01T00:00:00Z";

  WriteFile(File("alpha"), EnvelopeJson(1, value(1)));
  WriteFile(dir_ / "config.json", ConfigJson(root_, {"alpha"}));
  auto child = Start({"-log-level", "debug"});
  auto events = [&](const std::string& text) { return Count(child->Stderr(), text); };

  // Accepted, rotated, rejected by rollback and by a same-version change.
  EXPECT_EQ(WaitFor("alpha", served(1)), served(1));
  Rotate("alpha", EnvelopeJson(2, value(2)));
  EXPECT_EQ(WaitFor("alpha", served(2)), served(2));
  Rotate("alpha", EnvelopeJson(1, value(1)));
  EXPECT_EQ(WaitFor("alpha", "HTTP 503"), "HTTP 503");
  EXPECT_TRUE(child->WaitForStderr(R"("reason":"kv_version_rollback")", 5s));
  Rotate("alpha", EnvelopeJson(2, value(2) + "x"));
  EXPECT_TRUE(child->WaitForStderr(R"("reason":"same_version_changed")", 5s));
  EXPECT_EQ(Ask("alpha"), "HTTP 503");

  // Expired at load (through expires_at), then served until 30 seconds
  // before its deadline and refused at lookup after that.
  Rotate("alpha", Envelope(value(3), 3, far, UtcIn(10s)));
  EXPECT_TRUE(child->WaitForStderr(R"("kv_version":3,"outcome":"expired")", 5s));
  Rotate("alpha", Envelope(value(4), 4, UtcIn(35s), ""));
  EXPECT_EQ(WaitFor("alpha", served(4)), served(4));
  EXPECT_EQ(WaitFor("alpha", "HTTP 503", 15s), "HTTP 503");
  // The serving loop writes its lines after the answer: waited for, not counted.
  EXPECT_TRUE(child->WaitForStderr(R"("outcome":"unavailable","reason":"credential_expired")", 5s));

  // Group-writable, restored, missing.
  Rotate("alpha", EnvelopeJson(5, value(5)));
  EXPECT_EQ(WaitFor("alpha", served(5)), served(5));
  chmod(File("alpha").c_str(), 0620);
  EXPECT_EQ(WaitFor("alpha", "HTTP 503"), "HTTP 503");
  chmod(File("alpha").c_str(), 0600);
  EXPECT_EQ(WaitFor("alpha", served(5)), served(5));
  std::filesystem::remove(File("alpha"));
  EXPECT_EQ(WaitFor("alpha", "HTTP 503"), "HTTP 503");

  // Envelopes that hold the secret but are refused, each followed by a good
  // one so that every refusal is seen as its own change.
  const std::string good = EnvelopeJson(6, value(6));
  const std::string bad[] = {
      EnvelopeJson(100, value(100) + " tail"),                              // a blank in the value
      EnvelopeJson(101, value(101) + "\\u0001"),                            // a control character
      EnvelopeJson(102, value(102) + "\xff"),                               // not UTF-8
      good.substr(0, good.size() - 1) + R"(,"note":")" + secret + R"("})",  // an unknown key
      R"({"value":")" + secret + R"(",)" + good.substr(1),                  // a duplicate key
      EnvelopeJson(103, secret + std::string(8193 - secret.size(), 'v')),   // too long a value
      good + std::string(16384, ' '),                                       // too large a file
      good.substr(0, good.find(secret) + 10),                               // torn inside the value
  };
  Rotate("alpha", good);
  EXPECT_EQ(WaitFor("alpha", served(6)), served(6));
  int version = 6;
  for (const std::string& content : bad) {
    Rotate("alpha", content);
    EXPECT_EQ(WaitFor("alpha", "HTTP 503"), "HTTP 503") << content.substr(0, 120);
    ++version;
    Rotate("alpha", EnvelopeJson(version, value(version)));
    EXPECT_EQ(WaitFor("alpha", served(version)), served(version));
  }

  // Requests that carry the secret themselves: in metadata, in the path, in
  // client credential headers.
  const MetadataList good_metadata = BindingMetadata("alpha");
  MetadataList secret_binding = good_metadata;
  secret_binding[0].second = secret;
  MetadataList secret_service = good_metadata;
  secret_service[1].second = secret;
  MetadataList repeated = good_metadata;
  repeated.push_back({"x-morv-auth-binding", secret});
  const struct {
    const char* name;
    MetadataList metadata;
    MetadataList headers;
    std::string answer;
  } requests[] = {
      {"binding id", secret_binding, {{":path", "/x"}}, "HTTP 403"},
      {"service", secret_service, {{":path", "/x"}}, "HTTP 403"},
      {"repeated entry", repeated, {{":path", "/x"}}, "HTTP 403"},
      {"credential query", good_metadata, {{":path", "/x?api_key=" + secret}}, "HTTP 400"},
      {"query key", good_metadata, {{":path", "/x?" + secret + "=1"}}, served(version)},
      {"no path", good_metadata, {{"x-trace", secret}}, "HTTP 400"},
      {"client headers",
       good_metadata,
       {{":path", "/" + secret},
        {"authorization", "Bearer " + secret},
        {"x-api-key", secret},
        {"x-morv-auth-binding", secret}},
       served(version)},
  };
  for (const auto& r : requests) {
    EXPECT_EQ(Answer(ProcessHeaders(*channel_, r.metadata, r.headers)), r.answer) << r.name;
  }

  // The operator check loads the same credentials, a refused one among them.
  Rotate("alpha", bad[0]);
  EXPECT_EQ(WaitFor("alpha", "HTTP 503"), "HTTP 503");
  WriteFile(
      dir_ / "gateway.json",
      R"({"Kind":"terminating-gateway","CredentialInjection":{"UDSPath":")" + socket_ +
          R"(","MessageTimeout":"250ms"},"Services":[{"Name":"svc-alpha","Namespace":"default","Partition":"default",)"
          R"("Credential":{"Mode":"inject","BindingID":"alpha"}}]})");
  RunResult check =
      RunProcessor({"check-config", "-config-file", dir_ / "config.json", "-gateway-config-file",
                    dir_ / "gateway.json", "-uds-path", socket_});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.err.find("credential_check"), std::string::npos) << check.err;
  EXPECT_EQ((check.out + check.err).find(mark), std::string::npos) << check.out + check.err;

  Stop(*child);

  // Every outcome was really taken...
  for (const char* event : {
           R"("outcome":"accepted")",
           R"("outcome":"rejected")",
           R"("outcome":"expired")",
           R"("kv_version":0,"outcome":"unavailable")",
           R"("credential_generation_rejected")",
           R"("outcome":"injected","reason":"ok")",
           R"("reason":"credential_unavailable")",
           R"("reason":"credential_expired")",
           R"("reason":"invalid_metadata")",
           R"("reason":"binding")",
           R"("reason":"query_credentials")",
           R"("reason":"missing_path")",
           R"("msg":"credential_status")",
       }) {
    EXPECT_GT(events(event), 0u) << event;
  }
  // ...and the secret was never written.
  EXPECT_EQ(child->Stdout(), "");
  const std::string err = child->Stderr();
  EXPECT_EQ(err.find(mark), std::string::npos)
      << "secret written at byte " << err.find(mark) << ": "
      << err.substr(err.rfind('\n', err.find(mark)) + 1, 300);
}

}  // namespace
}  // namespace morv::e2e
