/*
 * Builds the JSON by plain concatenation, so the value, the deadline and the expiry all land
 * between their quotes byte for byte, unescaped.
 */
#include "testkit/envelope_text.h"

namespace morv::testkit {

std::string EnvelopeJson(int64_t kv_version, std::string_view value, std::string_view deadline,
                         std::string_view expiry) {
  return R"({"schema_version":1,"kv_version":)" + std::to_string(kv_version) + R"(,"value":")" +
         std::string(value) + R"(","rotation_deadline":")" + std::string(deadline) +
         R"(","expires_at":")" + std::string(expiry) + R"("})";
}

}  // namespace morv::testkit
