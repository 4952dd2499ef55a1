// Header rules shared by both protocols and both sides: canonical names,
// case-insensitive comparison, values safe to write, hop-by-hop removal and
// host:port joining.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/http/fields.hpp"
#include "net/http/hop_by_hop.hpp"
#include "net/http/host_port.hpp"

namespace kestle::net::http {
namespace {

TEST(Fields, CanonicalNamesAndComparison) {
  const std::pair<std::string_view, std::string_view> canonical[] = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"te", "Te"},
      {"x--y", "X--Y"},
      {"sec-websocket-key", "Sec-Websocket-Key"},
      {"a b", "a b"},  // outside the token set: kept as given
      {"Ünicode", "Ünicode"},
      {"", ""},
  };
  for (const auto& [in, want] : canonical) {
    EXPECT_EQ(Fields::Canonical(in), want) << in;
    EXPECT_TRUE(Fields::NameEquals(in, want)) << in;
  }
  EXPECT_FALSE(Fields::NameEquals("Content-Type", "Content-Typf"));
  EXPECT_FALSE(Fields::NameEquals("Te", "Tea"));
  // Only ASCII letters fold: '[' and '{' differ by the case bit but are not letters.
  EXPECT_FALSE(Fields::NameEquals("a[", "a{"));
}

TEST(Fields, ValuesThatWouldEndTheLineAreRefused) {
  const std::pair<std::string, bool> cases[] = {
      {"text/html; charset=utf-8", true},
      {"", true},
      {"tab\there", true},
      {"\x0b\x7f\xff", true},
      {"a\rb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"end\r", false},
      // Eight bytes at a time, then the rest: a line end in any word or in
      // the tail is found, and bytes above 0x7f or just past CR are not one.
      {"0123456789abcdef\x0e\x7f\x80\xc3\xa9\xff\x0b\x0c\x1f tail", true},
      {"01234567\n9abcdef", false},
      {std::string("0123456789abcde\0", 16), false},
      {"0123456789abcdef01\r", false},
  };
  for (const auto& [value, valid] : cases) EXPECT_EQ(IsValidFieldValue(value), valid) << value;
}

// Where a value read from a head must stop: at each offset, in the words of
// eight and in the tail, and not at HT, obs-text or the bytes around the
// control range.
TEST(Fields, FieldValuePrefixStopsAtTheFirstControlByte) {
  const std::string clean = "0123456789abcdef\x80\xff !~\t\x20tail";
  EXPECT_EQ(FieldValuePrefix(clean), clean.size());
  EXPECT_EQ(FieldValuePrefix(""), 0u);
  for (const char bad : {'\r', '\n', '\0', '\x01', '\x1f', '\x7f'}) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'a');
      text[at] = bad;
      if (at > 2) text[at - 2] = '\t';  // allowed, and itself a byte below 0x20
      EXPECT_EQ(FieldValuePrefix(text), at) << int(bad) << " at " << at;
    }
  }
}

TEST(Fields, CanonicalPrefixFoldsTheLeadingToken) {
  char out[32];
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"content-LENGTH: 5", "Content-Length"},
      {"x--y:", "X--Y"},
      {"etag", "Etag"},
      {"bad name", "Bad"},
      {":no name", ""},
  };
  for (const auto& [in, want] : cases) {
    const std::size_t n = Fields::CanonicalPrefix(in, out);
    EXPECT_EQ(std::string_view(out, n), want) << in;
  }
}

TEST(Fields, HopByHopFieldsAndThoseNamedInConnectionGo) {
  Fields fields;
  const std::pair<std::string_view, std::string_view> in[] = {
      {"Host", "a"},
      {"Connection", "keep-alive, X-Private"},
      {"X-Private", "1"},
      {"Keep-Alive", "5"},
      {"Accept", "*/*"},
      {"Te", "trailers"},
      {"Upgrade", "websocket"},
      {"Transfer-Encoding", "chunked"},
      {"connection", "close"},
      {"X-Kept", "2"},
  };
  for (const auto& [name, value] : in) fields.Add(name, value);
  RemoveHopByHopHeaders(fields);
  std::vector<std::string> left;
  for (const auto& f : fields) left.push_back(f.name + ": " + f.value);
  EXPECT_EQ(left, (std::vector<std::string>{"Host: a", "Accept: */*", "X-Kept: 2"}));
}

TEST(HostPort, JoinBracketsIpv6) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostPort("app.test", 65535), "app.test:65535");
}

}  // namespace
}  // namespace kestle::net::http
