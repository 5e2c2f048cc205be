#include "metrics/http_message.h"

#include <algorithm>
#include <cstdio>

namespace morv::metrics {
namespace {

// Past the empty lines a client may send before its request line.
size_t SkipEmptyLines(std::string_view input) {
  size_t pos = 0;
  while (pos < input.size()) {
    if (input[pos] == '\n') {
      ++pos;
    } else if (input.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else {
      break;
    }
  }
  return pos;
}

// The next line of `rest` without its line end, and `rest` past it; false
// when no line end is left.
bool NextLine(std::string_view* rest, std::string_view* line) {
  const size_t lf = rest->find('\n');
  if (lf == std::string_view::npos) return false;
  *line = rest->substr(0, lf);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  rest->remove_prefix(lf + 1);
  return true;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + ('a' - 'A') : x) == y;
         });
}

std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether an Accept-Encoding value accepts gzip: "gzip", "x-gzip" or "*"
// among its codings, with no weight or one other than 0 ("gzip;q=0" refuses
// it).
bool AcceptsGzip(std::string_view value) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const size_t semicolon = item.find(';');
    const std::string_view coding = TrimBlanks(item.substr(0, semicolon));
    if (!EqualsIgnoringCase(coding, "gzip") && !EqualsIgnoringCase(coding, "x-gzip") &&
        coding != "*") {
      continue;
    }
    if (semicolon == std::string_view::npos) return true;
    std::string_view weight = TrimBlanks(item.substr(semicolon + 1));
    if (weight.size() < 2 || !EqualsIgnoringCase(weight.substr(0, 2), "q=")) return true;
    weight.remove_prefix(2);
    // A weight is 0 when it is "0", "0." or "0.0" to "0.000".
    if (weight.empty() || weight[0] != '0' ||
        weight.substr(1).find_first_not_of(".0") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The path of an origin-form ("/metrics?x") or absolute-form
// ("http://host/metrics") target; false for any other form.
bool TargetPath(std::string_view target, std::string_view* path) {
  constexpr std::string_view kScheme = "http://";
  if (target.empty()) return false;
  if (target.front() != '/') {
    if (!EqualsIgnoringCase(target.substr(0, kScheme.size()), kScheme)) return false;
    target.remove_prefix(kScheme.size());
    const size_t authority = target.find_first_of("/?");
    if (authority == 0) return false;
    target = authority == std::string_view::npos ? "/" : target.substr(authority);
    if (target.front() == '?') target = "/";
  }
  *path = target.substr(0, target.find('?'));
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

// The IMF-fixdate of RFC 9110 ("Sun, 06 Nov 1994 08:49:37 GMT"), without the
// locale's names.
std::string HttpDate(std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  ::gmtime_r(&now, &t);
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday],
                t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

}  // namespace

size_t HeadLength(std::string_view input) {
  const size_t start = SkipEmptyLines(input);
  std::string_view rest = input.substr(start);
  std::string_view line;
  while (NextLine(&rest, &line)) {
    if (line.empty()) return input.size() - rest.size();
  }
  return 0;
}

int ParseHead(std::string_view head, RequestHead* out) {
  std::string_view rest = head.substr(SkipEmptyLines(head));
  std::string_view line;
  if (!NextLine(&rest, &line)) return 400;
  const size_t first_space = line.find(' ');
  const size_t last_space = line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) return 400;
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
  const std::string_view version = line.substr(last_space + 1);
  if (std::any_of(target.begin(), target.end(), [](char c) { return c <= ' ' || c == 0x7f; })) {
    return 400;  // blanks, controls and bytes beyond ASCII, which a target has percent-encoded
  }
  if (!IsToken(method) || !TargetPath(target, &out->path)) return 400;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return 400;
  }
  if (version[5] != '1') return 505;
  out->method = method;

  int hosts = 0;
  while (NextLine(&rest, &line) && !line.empty()) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return 400;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return 400;
    if (EqualsIgnoringCase(name, "host")) {
      ++hosts;
    } else if (EqualsIgnoringCase(name, "content-length")) {
      if (value.empty() ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 400;
      }
      if (value.find_first_not_of('0') != std::string_view::npos) out->has_body = true;
    } else if (EqualsIgnoringCase(name, "transfer-encoding")) {
      out->has_body = true;
    } else if (EqualsIgnoringCase(name, "accept-encoding")) {
      out->accepts_gzip = out->accepts_gzip || AcceptsGzip(value);
    }
  }
  out->http11 = version[7] != '0';
  if (hosts > 1 || (out->http11 && hosts == 0)) return 400;
  return 0;
}

std::string ResponseHead(int status, std::string_view content_type, size_t content_length,
                         std::string_view allow, std::time_t now) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  out += "Date: " + HttpDate(now) + "\r\n";
  out.append("Content-Type: ").append(content_type).append("\r\n");
  out += "Content-Length: " + std::to_string(content_length) + "\r\n";
  if (!allow.empty()) out.append("Allow: ").append(allow).append("\r\n");
  out += "Connection: close\r\n\r\n";
  return out;
}

std::string StreamedResponseHead(std::string_view content_type, bool chunked, bool gzip,
                                 std::time_t now) {
  std::string out = "HTTP/1.1 200 OK\r\n";
  out += "Date: " + HttpDate(now) + "\r\n";
  out.append("Content-Type: ").append(content_type).append("\r\n");
  if (gzip) out += "Content-Encoding: gzip\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

}  // namespace morv::metrics
