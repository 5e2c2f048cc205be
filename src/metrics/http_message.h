// The HTTP/1.x messages of the metrics listener (RFC 9112): finding and
// reading a request head, and writing a response head.
//
// Only what a listener needs that serves one resource and reads no request
// body: the request line, the Host fields, whether a body follows
// (Content-Length other than 0, or Transfer-Encoding) and whether gzip is
// accepted; every other field is checked for form and skipped. Pure functions, safe from any
// thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace morv::metrics {

// The most bytes a request head may take, request line and fields.
inline constexpr size_t kMaxHeadBytes = 8192;

// The length of the request head at the start of `input`, up to and with the
// empty line that ends it; 0 while that line has not arrived. Lines end with
// CRLF or a bare LF; empty lines before the request line belong to the head.
size_t HeadLength(std::string_view input);

struct RequestHead {
  std::string_view method;
  // The target's path without its query. An absolute-form target is read
  // for its path ("http://host:9464/metrics" is "/metrics", "http://host"
  // is "/").
  std::string_view path;
  // A body follows the head: Content-Length other than 0, or
  // Transfer-Encoding.
  bool has_body = false;
  bool http11 = false;  // HTTP/1.1 or later, which takes a chunked body
  // Accept-Encoding names gzip (or "*") with a weight other than 0.
  bool accepts_gzip = false;
};

// Reads a complete head (HeadLength bytes of input); `out`'s views point
// into `head`. Returns 0, or the status that refuses the head: 505 for a
// version other than HTTP/1.x, 400 for anything else out of form (a request
// line other than three words, a target in neither origin nor absolute
// form, a field without a name or with blanks before its colon, a folded
// line, a Content-Length that is not a number, HTTP/1.1 without exactly one
// Host).
int ParseHead(std::string_view head, RequestHead* out);

// The head of a response that closes the connection: the status line, Date
// (from `now`), Content-Type, Content-Length, Allow when not empty, and
// "Connection: close".
std::string ResponseHead(int status, std::string_view content_type, size_t content_length,
                         std::string_view allow, std::time_t now);

// The head of a 200 response whose body is sent as it is produced: without
// Content-Length, "Transfer-Encoding: chunked" when `chunked` (else the
// close ends the body), "Content-Encoding: gzip" when `gzip`, and
// "Connection: close".
std::string StreamedResponseHead(std::string_view content_type, bool chunked, bool gzip,
                                 std::time_t now);

}  // namespace morv::metrics
