// The strict HTTP/1.1 request parser: heads, framing decisions, chunked
// bodies and request targets.
#include "net/server/h1_parser.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace kestle::net::server {
namespace {

using namespace std::string_literals;

// One row of the head table; status is only compared when the expected state is kMalformed.
struct HeadCase {
  std::string name;
  std::string bytes;
  ParseState state;
  int status;  // for kMalformed
};

// Each row is parsed with a 1024-byte head limit. Complete rows must consume their whole input,
// because each one ends exactly at the blank line.
TEST(ParseRequestHead, Table) {
  const HeadCase cases[] = {
      {"simple", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ParseState::kComplete, 0},
      {"leading empty lines", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", ParseState::kComplete, 0},
      {"incomplete", "GET / HTTP/1.1\r\nHost: a\r\n", ParseState::kIncomplete, 0},
      {"bare LF in field", "GET / HTTP/1.1\r\nHost: a\n\r\n", ParseState::kMalformed, 400},
      {"bare LF after request line", "GET / HTTP/1.1\nHost: a\r\n\r\n", ParseState::kMalformed, 400},
      {"bare CR in value", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", ParseState::kMalformed, 400},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", ParseState::kMalformed, 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", ParseState::kMalformed, 400},
      {"no colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", ParseState::kMalformed, 400},
      {"NUL in value", "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, ParseState::kMalformed, 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", ParseState::kMalformed, 400},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", ParseState::kMalformed, 400},
      {"HTTP/2.0 line", "GET / HTTP/2.0\r\n\r\n", ParseState::kMalformed, 505},
      {"garbage version", "GET / HTTX/1.1\r\n\r\n", ParseState::kMalformed, 400},
  };
  for (const auto& c : cases) {
    RequestHead head;
    // scanned is passed by reference, so it starts at zero for each new input.
    std::size_t scanned = 0;
    const auto r = ParseRequestHead(c.bytes, 1024, scanned, head);
    EXPECT_EQ(r.state, c.state) << c.name;
    if (c.state == ParseState::kMalformed) {
      EXPECT_EQ(r.status, c.status) << c.name;
    }
    if (c.state == ParseState::kComplete) {
      EXPECT_EQ(r.consumed, c.bytes.size()) << c.name;
    }
  }
}

TEST(ParseRequestHead, FieldsAndPiecewiseArrival) {
  const std::string bytes = "POST /x?y HTTP/1.0\r\nHost:  a.test \r\nX-Empty:\r\n\r\nBODY";
  RequestHead head;
  std::size_t scanned = 0;
  // The same head and scanned are kept across calls to mimic bytes arriving piece by piece. The
  // head is bytes.size() - 4 long because "BODY" is 4 bytes, so every shorter prefix must be
  // incomplete.
  for (std::size_t len = 1; len < bytes.size() - 4; ++len) {
    ASSERT_EQ(ParseRequestHead(std::string_view(bytes).substr(0, len), 1024, scanned, head).state,
              ParseState::kIncomplete)
        << len;
  }
  // Given the full input, the parse stops before "BODY".
  const auto r = ParseRequestHead(bytes, 1024, scanned, head);
  ASSERT_EQ(r.state, ParseState::kComplete);
  EXPECT_EQ(r.consumed, bytes.size() - 4);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/x?y");
  EXPECT_EQ(head.version, 10);
  ASSERT_EQ(head.fields.size(), 2u);
  // The value "  a.test " loses its surrounding spaces, and "X-Empty:" yields an empty value
  // rather than an error.
  EXPECT_EQ(head.fields[0].second, "a.test");
  EXPECT_EQ(head.fields[1].second, "");
}

TEST(ParseRequestHead, OversizedHeadIs431) {
  std::string bytes = "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a');
  RequestHead head;
  std::size_t scanned = 0;
  // The 2000-byte value passes the 1024 limit before the head ends, so the head is refused as too
  // large even though it is still incomplete.
  EXPECT_EQ(ParseRequestHead(bytes, 1024, scanned, head).status, 431);
}

TEST(CheckFraming, Table) {
  struct Case {
    std::string name;
    std::string fields;
    int version;
    Framing::Body body;
    std::uint64_t length;
    int status;
  };
  const Case cases[] = {
      {"no body", "Host: a\r\n", 11, Framing::Body::kNone, 0, 0},
      {"length", "Host: a\r\nContent-Length: 5\r\n", 11, Framing::Body::kLength, 5, 0},
      {"zero length", "Host: a\r\nContent-Length: 0\r\n", 11, Framing::Body::kNone, 0, 0},
      {"chunked", "Host: a\r\nTransfer-Encoding: Chunked\r\n", 11, Framing::Body::kChunked, 0, 0},
      {"missing host 1.1", "X: a\r\n", 11, Framing::Body::kNone, 0, 400},
      {"missing host 1.0", "X: a\r\n", 10, Framing::Body::kNone, 0, 0},
      {"duplicate host", "Host: a\r\nHost: b\r\n", 11, Framing::Body::kNone, 0, 400},
      {"host with space", "Host: a b\r\n", 11, Framing::Body::kNone, 0, 400},
      {"leading zero length", "Host: a\r\nContent-Length: 005\r\n", 11, Framing::Body::kNone, 0, 400},
      {"list length", "Host: a\r\nContent-Length: 5, 5\r\n", 11, Framing::Body::kNone, 0, 400},
      {"two lengths", "Host: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n", 11, Framing::Body::kNone, 0, 400},
      {"signed length", "Host: a\r\nContent-Length: +5\r\n", 11, Framing::Body::kNone, 0, 400},
      {"huge length", "Host: a\r\nContent-Length: 99999999999999999999\r\n", 11, Framing::Body::kNone, 0, 400},
      {"length and chunked", "Host: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", 11, Framing::Body::kNone,
       0, 400},
      {"chunked on 1.0", "Transfer-Encoding: chunked\r\n", 10, Framing::Body::kNone, 0, 400},
      {"two codings fields", "Host: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 11,
       Framing::Body::kNone, 0, 400},
      {"unknown coding", "Host: a\r\nTransfer-Encoding: gzip\r\n", 11, Framing::Body::kNone, 0, 501},
      {"coding list", "Host: a\r\nTransfer-Encoding: gzip, chunked\r\n", 11, Framing::Body::kNone, 0, 501},
      {"chunked twice", "Host: a\r\nTransfer-Encoding: chunked, chunked\r\n", 11, Framing::Body::kNone, 0, 501},
      {"malformed coding", "Host: a\r\nTransfer-Encoding: \"chunked\"\r\n", 11, Framing::Body::kNone, 0, 400},
  };
  for (const auto& c : cases) {
    // Builds a complete head from the version and fields; the final CRLF ends it, and the 4096
    // limit is never reached.
    const std::string bytes = std::string("GET / HTTP/1.") + (c.version == 11 ? "1" : "0") + "\r\n" + c.fields + "\r\n";
    RequestHead head;
    std::size_t scanned = 0;
    // Every head in the table must parse, so each rejection comes from CheckFraming and not from
    // the parser.
    ASSERT_EQ(ParseRequestHead(bytes, 4096, scanned, head).state, ParseState::kComplete) << c.name;
    const Framing f = CheckFraming(head);
    EXPECT_EQ(f.status, c.status) << c.name;
    // Body kind and length are compared only on success; "zero length" expects no body and a
    // length of 0.
    if (c.status == 0) {
      EXPECT_EQ(f.body, c.body) << c.name;
      EXPECT_EQ(f.length, c.length) << c.name;
    }
  }
}

TEST(ChunkDecoder, Table) {
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
    std::string body;
  };
  const Case cases[] = {
      {"simple", "5\r\nhello\r\n0\r\n\r\n", true, "hello"},
      {"two chunks and extension", "3;a=b\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true, "abcde"},
      {"upper hex, leading zeros", "00A\r\n0123456789\r\n0\r\n\r\n", true, "0123456789"},
      {"trailer", "1\r\nx\r\n0\r\nX-T: v\r\n\r\n", true, "x"},
      {"negative size", "-1\r\nx\r\n0\r\n\r\n", false, ""},
      {"0x prefix", "0x1\r\nx\r\n0\r\n\r\n", false, ""},
      {"space before size", " 1\r\nx\r\n0\r\n\r\n", false, ""},
      {"space after size", "1 \r\nx\r\n0\r\n\r\n", false, ""},
      {"overflowing size", "10000000000000000\r\nx\r\n0\r\n\r\n", false, ""},
      {"bare LF after size", "1\nx\r\n0\r\n\r\n", false, ""},
      {"data longer than size", "1\r\nxy\r\n0\r\n\r\n", false, ""},
      {"bare LF after data", "1\r\nx\n0\r\n\r\n", false, ""},
      {"obs-fold in trailer", "0\r\nX: a\r\n b\r\n\r\n", false, ""},
      {"bare LF ends trailers", "0\r\n\n", false, ""},
  };
  for (const auto& c : cases) {
    // Byte by byte and all at once must agree.
    for (bool piecewise : {false, true}) {
      ChunkDecoder d;
      std::string body;
      // 64 bytes of output hold any body in the table.
      char out[64];
      std::string_view in = c.bytes;
      // Feeds input until the decoder is done, fails or runs out of input. A step that consumes
      // and produces nothing breaks the loop instead of spinning.
      while (!in.empty() && !d.done() && !d.failed()) {
        const auto step = d.Decode(piecewise ? in.substr(0, 1) : in, out);
        body.append(out, step.produced);
        in.remove_prefix(step.consumed);
        if (step.consumed == 0 && step.produced == 0) break;
      }
      // ok means done(); a failed decoder and one still waiting for bytes both count as not ok.
      EXPECT_EQ(d.done(), c.ok) << c.name << (piecewise ? " piecewise" : "");
      if (c.ok) {
        EXPECT_EQ(body, c.body) << c.name;
      }
    }
  }
  // Decodes a whole stream in a single call to check that the trailer field is recorded.
  ChunkDecoder d;
  char out[8];
  d.Decode("1\r\nx\r\n0\r\nX-T: v\r\n\r\n", out);
  EXPECT_EQ(d.trailers().Get("X-T"), "v");
}

TEST(SplitTarget, Forms) {
  struct Case {
    std::string method, target;
    bool ok;
    std::string raw_path, path, query, authority;
  };
  // Origin-form decodes the path but keeps the query raw; absolute-form fills the authority and
  // defaults the path to "/"; "*" is accepted for OPTIONS; authority-form for CONNECT leaves the
  // path empty; bad percent escapes fail.
  const Case cases[] = {
      {"GET", "/a%20b/c?x=1&y=%20", true, "/a%20b/c", "/a b/c", "x=1&y=%20", ""},
      {"GET", "/?", true, "/", "/", "", ""},
      {"GET", "http://h.test:8080/p?q", true, "/p", "/p", "q", "h.test:8080"},
      {"GET", "https://h.test", true, "/", "/", "", "h.test"},
      {"OPTIONS", "*", true, "*", "*", "", ""},
      {"CONNECT", "h.test:443", true, "", "", "", "h.test:443"},
      {"GET", "a/b", false, "", "", "", ""},
      {"GET", "/bad%zz", false, "", "", "", ""},
      {"GET", "/bad%2", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string raw_path, path, query, authority;
    EXPECT_EQ(SplitTarget(c.method, c.target, raw_path, path, query, authority), c.ok) << c.target;
    // Rows that fail are checked only for the return value.
    if (!c.ok) continue;
    EXPECT_EQ(raw_path, c.raw_path) << c.target;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
    EXPECT_EQ(authority, c.authority) << c.target;
  }
}

// Seeds of the fuzz target, and inputs that once broke the parser, replayed:
// the head parser and the chunk decoder over what follows must take each.
TEST(H1Parser, FuzzCorpusReplays) {
  // A completed head is framed only to show that it runs, and the bytes after it go to the chunk
  // decoder; an incomplete or malformed head sends the whole input to the decoder.
  kestle::testing::ReplayFuzzCorpus("h1_request", [](const std::string&, const std::string& bytes) {
    std::size_t scanned = 0;
    RequestHead head;
    const HeadResult parsed = ParseRequestHead(bytes, 4096, scanned, head);
    std::string_view rest = bytes;
    if (parsed.state == ParseState::kComplete) {
      EXPECT_LE(parsed.consumed, bytes.size());
      CheckFraming(head);
      rest.remove_prefix(parsed.consumed);
    }
    ChunkDecoder decoder;
    // The output buffer is as large as the input it may decode.
    std::string out(rest.size(), '\0');
    const auto step = decoder.Decode(rest, out);
    EXPECT_LE(step.consumed, rest.size());
  });
}

}  // namespace
}  // namespace kestle::net::server
