#include "config/json_reader.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/oserror.h"
#include "base/wipe.h"
#include "config/utf8.h"

namespace morv::config {
namespace {

using Kind = JsonValue::Kind;

// Builds the tree from the tokenizer's events with an explicit stack of open
// containers. A pointer on the stack stays valid: a container's parent does
// not grow while the container is open.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view data, JsonValue* root) : data_(data), root_(root) {}

  const base::Error& error() const { return error_; }

  bool null() override {
    Place(Kind::kNull);
    return true;
  }

  bool boolean(bool value) override {
    Place(Kind::kBool)->boolean = value;
    return true;
  }

  // Integers arrive converted; JSON allows a single spelling of each
  // integer, so printing it back gives the literal (except "-0").
  bool number_integer(number_integer_t value) override { return Number(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Number(std::to_string(value)); }
  bool number_float(number_float_t, const string_t& literal) override { return Number(literal); }

  bool string(string_t& value) override {
    Place(Kind::kString)->text = std::move(value);
    return true;
  }

  bool binary(binary_t&) override { return Fail("invalid value"); }  // not JSON text

  bool start_object(std::size_t) override { return Open(Kind::kObject); }

  // The duplicate test runs before the member's value is read.
  bool key(string_t& key) override {
    auto [it, inserted] = open_.back()->object.try_emplace(std::move(key));
    if (!inserted) return Fail("duplicate object key");
    member_ = &it->second;
    return true;
  }

  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Kind::kArray); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // The tokenizer's own message quotes the input, which may be a secret,
    // so only the offset is kept.
    if (root_done_) return Fail("trailing data");
    if (!open_.empty() && Unterminated(position)) {
      return Fail(open_.back()->kind == Kind::kObject ? "invalid object" : "invalid array");
    }
    error_ = base::Error::New("invalid JSON syntax at byte offset " + std::to_string(position));
    return false;
  }

 private:
  // The fault is the end of the input or a closing delimiter (of the wrong
  // kind, or after a comma).
  bool Unterminated(std::size_t position) const {
    if (position == 0 || position > data_.size()) return true;
    const char c = data_[position - 1];
    return c == '}' || c == ']';
  }

  JsonValue* Place(Kind kind) {
    JsonValue* v;
    if (open_.empty()) {
      v = root_;
      root_done_ = kind != Kind::kObject && kind != Kind::kArray;
    } else if (open_.back()->kind == Kind::kArray) {
      v = &open_.back()->array.emplace_back();
    } else {
      v = member_;
    }
    v->kind = kind;
    return v;
  }

  bool Number(std::string literal) {
    Place(Kind::kNumber)->text = std::move(literal);
    return true;
  }

  bool Open(Kind kind) {
    if (open_.size() >= kMaxJsonDepth) return Fail("nesting too deep");
    open_.push_back(Place(kind));
    return true;
  }

  bool Close() {
    open_.pop_back();
    root_done_ = open_.empty();
    return true;
  }

  bool Fail(const char* text) {
    error_ = base::Error::New(text);
    return false;
  }

  std::string_view data_;
  JsonValue* root_;
  std::vector<JsonValue*> open_;
  JsonValue* member_ = nullptr;  // slot of the object member being read
  bool root_done_ = false;
  base::Error error_;
};

// Blocks until fd has data or its end to read; false (errno set) when it
// cannot be waited on.
bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, -1);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

base::Error ReadBounded(int fd, int64_t maximum, std::string* out) {
  out->clear();
  // One byte more tells an oversized stream; the largest maximum has none.
  const int64_t limit = maximum < std::numeric_limits<int64_t>::max() ? maximum + 1 : maximum;
  struct stat st;
  if (limit > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    // The reported size is only a hint (a sparse file may report 2^63-1
    // bytes): it is added to only once it is known to be below the limit,
    // and no more is set aside than a read is likely to fill.
    constexpr int64_t kMostReserved = int64_t{16} << 20;
    const int64_t expected = st.st_size < limit ? st.st_size + 1 : limit;
    out->reserve(static_cast<std::size_t>(std::min(expected, kMostReserved)));
  }
  char buf[65536];
  // The bytes may be a credential: none of them stays behind on the stack.
  std::size_t used = 0;  // how much of buf the reads have written
  struct WipeOnExit {
    char* data;
    const std::size_t& size;
    ~WipeOnExit() { base::Wipe(data, size); }
  } wipe{buf, used};
  while (static_cast<int64_t>(out->size()) < limit) {
    const auto want = static_cast<std::size_t>(
        std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out->size())));
    const ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A pipe opened non-blocking whose writer has not written yet: wait
      // for data or for the writer's end.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReadable(fd)) continue;
      const int err = errno;
      out->clear();
      if (err == ENOMEM) return base::Error::Of(kErrReadNoMemory);
      return base::Error::New("read: " + base::ErrnoText(err));
    }
    if (n == 0) break;
    used = std::max(used, static_cast<std::size_t>(n));
    out->append(buf, static_cast<std::size_t>(n));
  }
  if (static_cast<int64_t>(out->size()) > maximum) {
    out->clear();
    return base::Error::New("input exceeds maximum");
  }
  return {};
}

base::Error DecodeJsonDocument(std::string_view data, JsonValue* out) {
  *out = JsonValue{};
  if (!ValidUtf8(data)) return base::Error::New("invalid UTF-8");
  // The tokenizer would skip a byte-order mark; it is not JSON whitespace.
  if (data.starts_with("\xef\xbb\xbf"))
    return base::Error::New("invalid JSON syntax at byte offset 0");
  // The tokenizer takes a NUL byte for the end of the input and would ignore
  // whatever follows it; JSON allows the byte nowhere unescaped.
  if (const size_t nul = data.find('\0'); nul != std::string_view::npos) {
    return base::Error::New("invalid JSON syntax at byte offset " + std::to_string(nul));
  }
  JsonValue root;
  TreeBuilder builder(data, &root);
  // strict: after the value only whitespace may follow.
  if (!nlohmann::json::sax_parse(data.begin(), data.end(), &builder)) return builder.error();
  *out = std::move(root);
  return {};
}

bool JsonInt(const JsonValue& value, int32_t* out) {
  *out = 0;
  if (value.kind != Kind::kNumber) return false;
  const std::string& text = value.text;
  int64_t wide;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, wide, 10);
  if (ec != std::errc() || ptr != end) return false;
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *out = static_cast<int32_t>(wide);
  return true;
}

bool HasOnlyFields(const JsonValue& object, std::initializer_list<std::string_view> fields) {
  if (object.kind != Kind::kObject || object.object.size() != fields.size()) return false;
  for (std::string_view field : fields) {
    if (object.object.find(field) == object.object.end()) return false;
  }
  return true;
}

}  // namespace morv::config
