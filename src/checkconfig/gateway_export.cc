#include "checkconfig/gateway_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/oserror.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "config/config_file.h"

namespace morv::checkconfig {
namespace {

base::Error InvalidGatewayConfig() { return base::Error::New("invalid gateway config"); }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Each byte that does not belong to a well-formed sequence becomes U+FFFD.
// Inside strings that is the export's rule; outside them the replacement is
// still no JSON token, so the syntax error stays.
std::string ReplaceInvalidUtf8(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size();) {
    if (static_cast<unsigned char>(data[i]) < 0x80) {
      out.push_back(data[i++]);
      continue;
    }
    size_t width;
    if (base::DecodeRune(data.substr(i), &width) == base::kRuneError && width == 1) {
      out.append("\xef\xbf\xbd");
    } else {
      out.append(data.substr(i, width));
    }
    i += width;
  }
  return out;
}

// Fills the export records straight from the tokenizer's events. The stack
// holds one frame per open container; a frame's record is found from the
// export itself (the current service is always the last one), so nothing
// points into a list that may grow. Subtrees under unknown keys are skipped
// by counting, so arbitrarily deep input costs no stack and no memory.
class ExportBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ExportBuilder(GatewayExport* out) : out_(out) {}

  bool null() override { return Value(Json::kNull, nullptr); }
  bool boolean(bool) override { return Value(Json::kScalar, nullptr); }
  bool number_integer(number_integer_t) override { return Value(Json::kScalar, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Value(Json::kScalar, nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return Value(Json::kScalar, nullptr);
  }
  bool string(string_t& value) override { return Value(Json::kString, &value); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Value(Json::kObject, nullptr); }
  bool start_array(std::size_t) override { return Value(Json::kArray, nullptr); }
  bool end_object() override { return End(); }
  bool end_array() override { return End(); }

  bool key(string_t& key) override {
    Frame& top = stack_.back();
    if (top.type != Record::kSkip) top.pending = FieldOf(top.type, key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Json { kNull, kScalar, kString, kObject, kArray };
  enum class Record { kExport, kInjection, kServices, kService, kCredential, kSkip };
  enum class Field {
    kUnknown,
    kKind,
    kCredentialInjection,
    kServices,
    kUDSPath,
    kMessageTimeout,
    kName,
    kNamespace,
    kPartition,
    kCredential,
    kMode,
    kBindingID,
  };
  struct Frame {
    Record type;
    Field pending = Field::kUnknown;  // field of the member being read
    int depth = 0;                    // open containers inside a skipped value
  };
  struct FieldName {
    Record record;
    std::string_view name;
    Field field;
  };
  static constexpr FieldName kFields[] = {
      {Record::kExport, "Kind", Field::kKind},
      {Record::kExport, "CredentialInjection", Field::kCredentialInjection},
      {Record::kExport, "Services", Field::kServices},
      {Record::kInjection, "UDSPath", Field::kUDSPath},
      {Record::kInjection, "MessageTimeout", Field::kMessageTimeout},
      {Record::kService, "Name", Field::kName},
      {Record::kService, "Namespace", Field::kNamespace},
      {Record::kService, "Partition", Field::kPartition},
      {Record::kService, "Credential", Field::kCredential},
      {Record::kCredential, "Mode", Field::kMode},
      {Record::kCredential, "BindingID", Field::kBindingID},
  };

  // No two field names of one record differ only in case, so the first
  // case-insensitive match is also the exact one when there is one.
  static Field FieldOf(Record record, std::string_view key) {
    for (const FieldName& f : kFields) {
      if (f.record == record && EqualFoldAscii(f.name, key)) return f.field;
    }
    return Field::kUnknown;
  }

  std::string* StringField(Field field) {
    switch (field) {
      case Field::kKind:
        return &out_->kind;
      case Field::kUDSPath:
        return &out_->credential_injection->uds_path;
      case Field::kMessageTimeout:
        return &out_->credential_injection->message_timeout;
      case Field::kName:
        return &out_->services.back().name;
      case Field::kNamespace:
        return &out_->services.back().namespace_name;
      case Field::kPartition:
        return &out_->services.back().partition;
      case Field::kMode:
        return &out_->services.back().credential->mode;
      case Field::kBindingID:
        return &out_->services.back().credential->binding_id;
      default:
        return nullptr;
    }
  }

  bool Open(Record type) {
    stack_.push_back({type});
    return true;
  }

  // One value begins (a scalar, or the start of an object or an array).
  // Returns false on a value of the wrong JSON type for its field.
  bool Value(Json json, string_t* text) {
    const bool container = json == Json::kObject || json == Json::kArray;
    if (stack_.empty()) {  // the document itself
      if (json == Json::kObject) return Open(Record::kExport);
      return json == Json::kNull;
    }
    Frame& top = stack_.back();
    if (top.type == Record::kSkip) {
      if (container) ++top.depth;
      return true;
    }
    if (top.type == Record::kServices) {
      if (json != Json::kNull && json != Json::kObject) return false;
      out_->services.emplace_back();
      return json == Json::kNull || Open(Record::kService);
    }
    switch (top.pending) {
      case Field::kUnknown:
        if (container) stack_.push_back({Record::kSkip, Field::kUnknown, 1});
        return true;
      case Field::kCredentialInjection:
        if (json == Json::kNull) out_->credential_injection.reset();
        if (json != Json::kObject) return json == Json::kNull;
        out_->credential_injection.emplace();
        return Open(Record::kInjection);
      case Field::kServices:
        if (json != Json::kNull && json != Json::kArray) return false;
        out_->services.clear();
        return json == Json::kNull || Open(Record::kServices);
      case Field::kCredential:
        if (json == Json::kNull) out_->services.back().credential.reset();
        if (json != Json::kObject) return json == Json::kNull;
        out_->services.back().credential.emplace();
        return Open(Record::kCredential);
      default:  // a string field; null leaves it as it is
        if (json == Json::kString) *StringField(top.pending) = std::move(*text);
        return json == Json::kString || json == Json::kNull;
    }
  }

  bool End() {
    Frame& top = stack_.back();
    if (top.type != Record::kSkip || --top.depth == 0) stack_.pop_back();
    return true;
  }

  GatewayExport* out_;
  std::vector<Frame> stack_;
};

// Accepts any one value; used only to tell a trailing value from junk.
class ValueSkipper final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

base::Error RequireJsonEof(std::istream& in) {
  std::streambuf& buf = *in.rdbuf();
  for (;;) {
    const int c = buf.sgetc();
    if (c == std::char_traits<char>::eof()) return {};
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    buf.sbumpc();
  }
  ValueSkipper skipper;
  if (nlohmann::json::sax_parse(in, &skipper, nlohmann::json::input_format_t::json,
                                /*strict=*/false)) {
    return base::Error::New("trailing data");
  }
  return base::Error::New("invalid JSON after the value");
}

base::Error DecodeGatewayExport(std::string_view data, GatewayExport* out) {
  *out = GatewayExport{};
  // The tokenizer would skip a byte-order mark; it is not JSON white space.
  if (data.starts_with("\xef\xbb\xbf")) return InvalidGatewayConfig();
  std::istringstream in(ReplaceInvalidUtf8(data));
  GatewayExport record;
  ExportBuilder builder(&record);
  // Not strict: the tokenizer stops after the first value, right behind its
  // closing '}' or "null", and RequireJsonEof judges the rest.
  if (!nlohmann::json::sax_parse(in, &builder, nlohmann::json::input_format_t::json,
                                 /*strict=*/false)) {
    return InvalidGatewayConfig();
  }
  if (RequireJsonEof(in)) return InvalidGatewayConfig();
  *out = std::move(record);
  return {};
}

base::Error ReadGatewayConfig(const std::string& path, GatewayExport* out) {
  *out = GatewayExport{};
  int fd;
  do {
    // Non-blocking, so that a FIFO with no writer cannot hang the open;
    // the read waits for a writer that is there.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::OsError("open", path, errno).Prefixed("open gateway config");
  const base::UniqueFd file(fd);
  std::string data;
  if (base::Error err = config::ReadDocumentFile(file.get(), kGatewayConfigMaxBytes,
                                                 InvalidGatewayConfig(), &data)) {
    return err;
  }
  return DecodeGatewayExport(data, out);
}

}  // namespace morv::checkconfig
