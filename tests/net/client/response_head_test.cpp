// The HTTP/1.1 response-head parser: heads upstreams send, the framing each
// gives its body, heads refused, and heads arriving in pieces.
#include "net/client/response_head.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace kestle::net::client {
namespace {

using namespace std::string_literals;
using State = ResponseHeadParser::State;

// Header-size limit given to every parser in these tests. The last malformed case is built on it:
// "X: " followed by exactly this many 'a's, with no line end, must be refused without waiting for
// more bytes.
constexpr std::size_t kLimit = 16384;

// Keeps the parser's outcome and the head it filled together, so each case can check both from one
// call.
struct Parsed {
  ResponseHeadParser::Outcome outcome;
  ResponseHead head;
};

// Builds a fresh parser on each call so no state carries over between cases. `head_request` is
// passed straight to Parse; the framing cases show that it turns the body framing to kNone.
Parsed parse(std::string_view bytes, bool head_request = false) {
  Parsed p;
  ResponseHeadParser parser(kLimit);
  p.outcome = parser.Parse(bytes, head_request, p.head);
  return p;
}

// Field names come back with each dash-separated word capitalised and the rest lowered
// ("CONTENT-LENGTH" → "Content-Length", "Www-authenticate" → "Www-Authenticate"). Values lose
// leading and trailing spaces and tabs, so " \t a b \t" becomes "a b". An empty value is kept as a
// field with "".
TEST(ResponseHead, ReadsFieldsInCanonicalForm) {
  const std::string bytes =
      "HTTP/1.1 200 OK\r\nserver: nginx\r\nCONTENT-LENGTH: 2\r\nx-Empty:\r\nX-Pad: \t a b \t\r\n"
      "Www-authenticate: Basic\r\n\r\nok";
  const auto p = parse(bytes);
  ASSERT_EQ(p.outcome.state, State::kComplete) << p.outcome.error;
  // Parsing stops right after the empty line. The two body bytes "ok" stay unconsumed for the body
  // reader, so `consumed` is the input size minus 2.
  EXPECT_EQ(p.outcome.consumed, bytes.size() - 2);
  EXPECT_EQ(p.head.status, 200);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : p.head.fields) fields.emplace_back(f.name, f.value);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"Server", "nginx"},
                                                                      {"Content-Length", "2"},
                                                                      {"X-Empty", ""},
                                                                      {"X-Pad", "a b"},
                                                                      {"Www-Authenticate", "Basic"}}));
}

// What each head says of its body and of the connection after it.
TEST(ResponseHead, FramingAndKeepAlive) {
  // One head to parse, with its expected framing, declared length and keep-alive result.
  struct Case {
    std::string name;
    std::string fields;  // between the status line and the empty line
    std::string status_line = "HTTP/1.1 200 OK";
    bool head_request = false;
    BodyFraming framing;
    std::int64_t length;  // -1: none declared
    bool keep_alive;
  };
  // A Content-Length of zero gives kNone but still reports 0. Equal Content-Length values, whether
  // in one list or in separate fields, collapse to one. Transfer-Encoding counts as chunked only
  // when chunked is the last coding over all fields; otherwise the body runs until close and the
  // connection is not kept. HEAD requests, 204, 304 and 1xx carry no body whatever the fields say,
  // yet the declared length is still reported. HTTP/1.0 keeps the connection only with Keep-Alive.
  const Case cases[] = {
      {"length", "Content-Length: 5\r\n", "HTTP/1.1 200 OK", false, BodyFraming::kLength, 5, true},
      {"length list of one value", "Content-Length: 5, 5\r\nContent-Length: 5\r\n", "HTTP/1.1 200 OK", false,
       BodyFraming::kLength, 5, true},
      {"leading zeros", "Content-Length: 007\r\n", "HTTP/1.1 200 OK", false, BodyFraming::kLength, 7, true},
      {"length over 8 MB", "Content-Length: 1111111113\r\n", "HTTP/1.1 200 OK", false, BodyFraming::kLength, 1111111113,
       true},
      {"zero length", "Content-Length: 0\r\n", "HTTP/1.1 200 OK", false, BodyFraming::kNone, 0, true},
      {"chunked", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 200 OK", false, BodyFraming::kChunked, -1, true},
      {"chunked last", "Transfer-Encoding: gzip\r\nTransfer-Encoding: gzip, CHUNKED\r\n", "HTTP/1.1 200 OK", false,
       BodyFraming::kChunked, -1, true},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 200 OK", false, BodyFraming::kUntilClose,
       -1, false},
      {"chunked twice in one list", "Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 200 OK", false,
       BodyFraming::kUntilClose, -1, false},
      {"list cut at a parameter", "Transfer-Encoding: chunked;q=1\r\n", "HTTP/1.1 200 OK", false, BodyFraming::kChunked,
       -1, true},
      {"length after another coding", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "HTTP/1.1 200 OK", false,
       BodyFraming::kLength, 3, true},
      {"until close", "", "HTTP/1.1 200 OK", false, BodyFraming::kUntilClose, -1, false},
      {"close", "Connection: close\r\nContent-Length: 1\r\n", "HTTP/1.1 200 OK", false, BodyFraming::kLength, 1, false},
      {"close in a list", "Connection: Upgrade,, CLOSE\r\nContent-Length: 1\r\n", "HTTP/1.1 200 OK", false,
       BodyFraming::kLength, 1, false},
      {"proxy-connection close", "Proxy-Connection: close\r\nContent-Length: 1\r\n", "HTTP/1.1 200 OK", false,
       BodyFraming::kLength, 1, false},
      {"HTTP/1.0", "Content-Length: 1\r\n", "HTTP/1.0 200 OK", false, BodyFraming::kLength, 1, false},
      {"HTTP/1.0 keep-alive", "Connection: Keep-Alive\r\nContent-Length: 1\r\n", "HTTP/1.0 200 OK", false,
       BodyFraming::kLength, 1, true},
      {"HEAD", "Content-Length: 9\r\n", "HTTP/1.1 200 OK", true, BodyFraming::kNone, 9, true},
      {"HEAD chunked", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 200 OK", true, BodyFraming::kNone, -1, true},
      {"204", "Content-Length: 9\r\n", "HTTP/1.1 204 No Content", false, BodyFraming::kNone, 9, true},
      {"304", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 304 Not Modified", false, BodyFraming::kNone, -1, true},
      {"100", "", "HTTP/1.1 100 Continue", false, BodyFraming::kNone, -1, true},
      {"101", "Upgrade: websocket\r\n", "HTTP/1.1 101 Switching Protocols", false, BodyFraming::kNone, -1, true},
      {"no reason", "Content-Length: 0\r\n", "HTTP/1.1 404 ", false, BodyFraming::kNone, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = parse(c.status_line + "\r\n" + c.fields + "\r\n", c.head_request);
    ASSERT_EQ(p.outcome.state, State::kComplete) << p.outcome.error;
    EXPECT_EQ(p.head.framing, c.framing);
    // Maps an absent content_length to the cases' -1 convention.
    EXPECT_EQ(p.head.content_length ? static_cast<std::int64_t>(*p.head.content_length) : -1, c.length);
    EXPECT_EQ(p.head.KeepAlive(), c.keep_alive);
  }
}

// A value continued on the next lines (obs-fold) is joined by one space.
TEST(ResponseHead, FoldedValuesAreJoined) {
  // Each pair is the folded field text and the joined value expected for X-A. A fold line made
  // only of whitespace adds nothing, so "a", " ", " b" joins to "a b".
  const std::pair<std::string, std::string> cases[] = {
      {"X-A: a\r\n  b \r\n\tc\r\n", "a b c"},
      {"X-A:\r\n b\r\n", "b"},
      {"X-A: a\r\n \r\n b\r\n", "a b"},
      {"X-A:\r\n \r\n", ""},
  };
  for (const auto& [fields, want] : cases) {
    const auto p = parse("HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 0\r\n\r\n");
    ASSERT_EQ(p.outcome.state, State::kComplete) << fields << p.outcome.error;
    // `value_or("?")` makes a missing field fail differently from an empty value.
    EXPECT_EQ(p.head.fields.Get("X-A").value_or("?"), want) << fields;
  }
}

// Each case pairs the bytes with the exact error text. A CR not followed by LF is "bad line
// ending". A bare LF reports "bad reason" in the status line and "bad value" inside a field.
// Content-Length together with chunked is refused, and the message names whichever field came
// second. Unlike the single list "chunked, gzip", which falls back to reading until close, chunked
// followed by gzip in a separate field is refused.
TEST(ResponseHead, MalformedHeadsAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/2.0 200 OK\r\n\r\n", "bad version"},
      {"HTTP/1.2 200 OK\r\n\r\n", "bad version"},
      {"HTTP/1.1  200 OK\r\n\r\n", "bad status"},
      {"HTTP/1.1 20 OK\r\n\r\n", "bad status"},
      {"HTTP/1.1 200\r\n\r\n", "bad status"},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", "bad reason"},
      {"HTTP/1.1 200 OK\n\r\n", "bad reason"},
      {"HTTP/1.1 200 OK\r\rX: a\r\n\r\n", "bad line ending"},
      {"HTTP/1.1 200 OK\r\n X: a\r\n\r\n", "bad field"},
      {"HTTP/1.1 200 OK\r\nX : a\r\n\r\n", "bad field"},
      {"HTTP/1.1 200 OK\r\n: a\r\n\r\n", "bad field"},
      {"HTTP/1.1 200 OK\r\nX-A\r\n\r\n", "bad field"},
      {"HTTP/1.1 200 OK\r\nX: a\nY: b\r\n\r\n", "bad value"},
      {"HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n"s, "bad value"},
      {"HTTP/1.1 200 OK\r\nX: a\x7f\r\n\r\n", "bad value"},
      {"HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", "bad line ending"},
      {"HTTP/1.1 200 OK\r\nX: a\r\n\rb", "bad line ending"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "multiple Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\n", "multiple Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5,\r\n\r\n", "bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", "bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5 5\r\n\r\n", "bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", "bad Content-Length"},
      // Beyond 18 digits no length is real: refused as the request side does.
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234567890123456789\r\n\r\n", "bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", "bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "bad Transfer-Encoding"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", "bad Transfer-Encoding"},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive; x\r\n\r\n", "bad value"},
      {"HTTP/1.1 200 OK\r\nConnection: a b\r\n\r\n", "bad value"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(3000, 'a') + "\r\n " + std::string(1100, 'b') + "\r\n\r\n",
       "header limit exceeded"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(kLimit, 'a'), "header limit exceeded"},
  };
  // Both the state and the message must match for every case.
  for (const auto& [bytes, error] : cases) {
    const auto p = parse(bytes);
    EXPECT_EQ(p.outcome.state, State::kMalformed) << bytes;
    EXPECT_EQ(p.outcome.error, error) << bytes;
  }
}

// A head in pieces reads as the whole, and waits for the byte after each
// line end; a head that cannot be one (another protocol) is refused at once
// instead of waiting for an end that will not come.
TEST(ResponseHead, HeadsInPieces) {
  // The trailing "ok\n" is body, so the whole-buffer parse consumes less than `bytes.size()`.
  const std::string bytes =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Fold: a\r\n b\r\nContent-Length: 3\r\n\r\nok\n";
  const auto whole = parse(bytes);
  ASSERT_EQ(whole.outcome.state, State::kComplete);
  ResponseHeadParser parser(kLimit);
  ResponseHead head;
  // The same parser and head are reused for every prefix shorter than the head. The field count
  // checked after the final call shows that repeated partial calls add no duplicate fields to
  // `head`.
  for (std::size_t n = 0; n < whole.outcome.consumed; ++n) {
    ASSERT_EQ(parser.Parse(std::string_view(bytes).substr(0, n), false, head).state, State::kIncomplete) << n;
  }
  // The whole buffer is passed again, not just the new bytes, so `consumed` counts from the start
  // of `bytes`.
  const auto last = parser.Parse(bytes, false, head);
  ASSERT_EQ(last.state, State::kComplete);
  EXPECT_EQ(last.consumed, whole.outcome.consumed);
  ASSERT_EQ(head.fields.size(), whole.head.fields.size());
  EXPECT_EQ(head.fields.Get("X-Fold").value_or(""), "a b");
  EXPECT_EQ(head.framing, BodyFraming::kLength);

  // Neither an SSH banner nor a reply line can begin a response head. A field name with a space is
  // refused before its line ends.
  for (const std::string other :
       {"SSH-2.0-OpenSSH_9.2\r\n", "-ERR unknown command\r\n", "HTTP/1.1 200 OK\r\nBad Name: "}) {
    const auto p = parse(other);
    EXPECT_EQ(p.outcome.state, State::kMalformed) << other;
  }
  // "HTTP/1." could still grow into a valid status line, so it stays incomplete rather than
  // refused.
  EXPECT_EQ(parse("HTTP/1.").outcome.state, State::kIncomplete);
}

// Seeds of the fuzz target, and inputs that once broke the parser, replayed.
TEST(ResponseHead, FuzzCorpusReplays) {
  // The low bit of each corpus input's first byte selects `head_request`, and the rest is parsed.
  // The only check is that a complete parse never consumes more than it was given.
  kestle::testing::ReplayFuzzCorpus("h1_response", [](const std::string&, const std::string& bytes) {
    // An empty input has no selector byte and is skipped.
    if (bytes.empty()) return;
    const auto p = parse(std::string_view(bytes).substr(1), (bytes[0] & 1) != 0);
    if (p.outcome.state == State::kComplete) {
      EXPECT_LE(p.outcome.consumed, bytes.size() - 1);
    }
  });
}

}  // namespace
}  // namespace kestle::net::client
