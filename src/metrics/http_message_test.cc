#include "metrics/http_message.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace morv::metrics {
namespace {

TEST(HeadLength, EndsAtTheFirstEmptyLine) {
  struct Case {
    std::string_view input;
    size_t want;
  };
  const std::string_view crlf = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string_view lf = "GET / HTTP/1.1\nHost: x\n\n";
  for (const Case& c : std::initializer_list<Case>{
           {"", 0},
           {"GET / HTTP/1.1\r\nHost: x\r\n", 0},
           {"GET / HTTP/1.1\r\nHost: x\r\n\r", 0},
           {crlf, crlf.size()},
           {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", crlf.size()},
           {"GET / HTTP/1.1\nHost: x\n\nbody", lf.size()},
           {"\r\n\nGET / HTTP/1.1\r\n\r\n", 21},  // empty lines first belong to the head
           {"\r\n\r\n", 0},
       }) {
    EXPECT_EQ(HeadLength(c.input), c.want) << c.input;
  }
}

TEST(ParseHead, ReadsTheRequestLineAndTheBodyFields) {
  struct Case {
    std::string_view head;
    std::string_view method;
    std::string_view path;
    bool has_body;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/metrics", false},
           {"HEAD /metrics?a=b HTTP/1.1\r\nhost:x\r\n\r\n", "HEAD", "/metrics", false},
           {"GET /metrics HTTP/1.0\r\n\r\n", "GET", "/metrics", false},
           {"GET /metrics HTTP/1.1\nHost: x\nUpgrade: websocket\nConnection: Upgrade\n\n", "GET",
            "/metrics", false},
           {"\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/metrics", false},
           {"GET http://x:9464/metrics HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/metrics", false},
           {"GET HTTP://x/metrics?q HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/metrics", false},
           {"GET http://x HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/", false},
           {"GET http://x?q HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/", false},
           {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 00\r\n\r\n", "GET", "/", false},
           {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length:  5 \r\n\r\n", "GET", "/", true},
           {"GET / HTTP/1.1\r\nHost: x\r\nTRANSFER-ENCODING: chunked\r\n\r\n", "GET", "/", true},
           {"POST /metrics HTTP/1.9\r\nHost: x\r\n\r\n", "POST", "/metrics", false},
       }) {
    RequestHead got;
    ASSERT_EQ(ParseHead(c.head, &got), 0) << c.head;
    EXPECT_EQ(got.method, c.method) << c.head;
    EXPECT_EQ(got.path, c.path) << c.head;
    EXPECT_EQ(got.has_body, c.has_body) << c.head;
  }
}

TEST(ParseHead, RefusesHeadsOutOfForm) {
  struct Case {
    std::string_view head;
    int want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"GET /metrics\r\n\r\n", 400},
           {"GET  /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
           {"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
           {" GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
           {"G(T /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
           {"GET metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
           {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
           {"GET https://x/metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
           {"GET http:///metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
           {"GET /m\x80 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
           {"GET /metrics HTTP/1.1\rX\r\nHost: x\r\n\r\n", 400},
           {"GET /metrics http/1.1\r\nHost: x\r\n\r\n", 400},
           {"GET /metrics HTTP/11\r\nHost: x\r\n\r\n", 400},
           {"GET /metrics HTTP/2.0\r\nHost: x\r\n\r\n", 505},
           {"GET /metrics HTTP/0.9\r\nHost: x\r\n\r\n", 505},
           {"GET /metrics HTTP/1.1\r\n\r\n", 400},
           {"GET /metrics HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
           {"GET /metrics HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
           {"GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n", 400},
           {"GET /metrics HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", 400},
           {"GET /metrics HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", 400},
           {"GET /metrics HTTP/1.1\r\nHost: x\r\n: empty name\r\n\r\n", 400},
           {"GET /metrics HTTP/1.1\r\nHost: x\r\nA: b\rc\r\n\r\n", 400},
           {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
           {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 1\r\n\r\n", 400},
           {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", 400},
       }) {
    RequestHead got;
    EXPECT_EQ(ParseHead(c.head, &got), c.want) << c.head;
  }
  RequestHead got;
  EXPECT_EQ(ParseHead(std::string_view("GET /metrics HTTP/1.1\r\nHost: x\0y\r\n\r\n", 36), &got),
            400);
}

TEST(ParseHead, ReadsTheVersionAndWhetherGzipIsAccepted) {
  struct Case {
    std::string_view fields;
    bool gzip;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", false},
           {"Accept-Encoding: gzip\r\n", true},  // as Prometheus sends it
           {"accept-encoding: br, GZIP;q=0.5\r\n", true},
           {"Accept-Encoding: x-gzip\r\n", true},
           {"Accept-Encoding: *\r\n", true},
           {"Accept-Encoding: identity\r\n", false},
           {"Accept-Encoding: gzip;q=0\r\n", false},
           {"Accept-Encoding: gzip; q=0.000\r\n", false},
           {"Accept-Encoding: gzip;q=0.001\r\n", true},
           {"Accept-Encoding: gzipped\r\n", false},
           {"Accept-Encoding: identity\r\nAccept-Encoding: gzip\r\n", true},
       }) {
    const std::string head =
        "GET /metrics HTTP/1.1\r\nHost: x\r\n" + std::string(c.fields) + "\r\n";
    RequestHead got;
    ASSERT_EQ(ParseHead(head, &got), 0) << c.fields;
    EXPECT_EQ(got.accepts_gzip, c.gzip) << c.fields;
    EXPECT_TRUE(got.http11);
  }
  RequestHead old;
  ASSERT_EQ(ParseHead("GET /metrics HTTP/1.0\r\n\r\n", &old), 0);
  EXPECT_FALSE(old.http11);
}

TEST(ResponseHead, StatusDateFieldsAndClose) {
  EXPECT_EQ(ResponseHead(405, "text/plain", 19, "GET, HEAD", 784111777),
            "HTTP/1.1 405 Method Not Allowed\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 19\r\n"
            "Allow: GET, HEAD\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(ResponseHead(200, "text/plain", 0, {}, 0),
            "HTTP/1.1 200 OK\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(StreamedResponseHead("text/plain", true, true, 0),
            "HTTP/1.1 200 OK\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Encoding: gzip\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n");
}

}  // namespace
}  // namespace morv::metrics
