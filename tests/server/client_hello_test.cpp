// Reading the ClientHello: the server-name walk over crafted and real records,
// when a peek reads on, the peek over a real socket fed in pieces, and the
// prefixed BIO that replays peeked bytes to OpenSSL.
#include "server/client_hello.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include "server/peek.hpp"
#include "server/prefixed_conn.hpp"
#include "server/raw_tcp_support.hpp"
#include "support/files.hpp"

namespace kestle::server {
namespace {

using testing::BuildClientHello;
using testing::HelloSpec;
using testing::ServerNameData;

// Extension types as clients send them.
constexpr std::uint16_t kServerName = 0;
constexpr std::uint16_t kSupportedVersions = 43;
constexpr std::uint16_t kKeyShare = 51;

HelloSpec withName(const std::string& name) { return {.extensions = {{kServerName, ServerNameData(name)}}}; }

TEST(ParseSNI, CraftedRecords) {
  const std::string good = BuildClientHello(withName("api.shop.test"));
  // A server_name entry of type 1 first, a host_name entry after it.
  std::string two_entries = ServerNameData("other.test", 1);
  const std::string second = ServerNameData("api.shop.test").substr(2);
  two_entries += second;
  two_entries[1] = static_cast<char>(two_entries.size() - 2);
  // The name's length runs past the extension's own length but not past the bytes held.
  std::string long_name = ServerNameData("api.shop.test");
  std::string short_extension = BuildClientHello({.extensions = {{kServerName, long_name.substr(0, 5)}}});
  short_extension += "api.shop.test";
  short_extension[4] = static_cast<char>(short_extension.size() - 5);
  // The name's length runs past the bytes held.
  std::string past_end = good;
  past_end[past_end.size() - 13 - 2] = 0;
  past_end[past_end.size() - 13 - 1] = 14;

  struct Case {
    std::string what;
    std::string bytes;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"a host name", good, "api.shop.test"},
      {"mixed case kept", BuildClientHello(withName("Api.Shop.TEST")), "Api.Shop.TEST"},
      {"after other extensions",
       BuildClientHello({.extensions = {{kSupportedVersions, std::string("\x02\x03\x04", 3)},
                                        {kKeyShare, std::string(1200, '\x07')},
                                        {kServerName, ServerNameData("db.test")}}}),
       "db.test"},
      {"with session id and several ciphers",
       BuildClientHello({.session_id = std::string(32, 's'),
                         .ciphers = std::string(60, 'c'),
                         .compression = std::string(3, '\0'),
                         .extensions = {{kServerName, ServerNameData("x.test")}}}),
       "x.test"},
      {"record header alone", std::string("\x16\x03\x01\x00\x00", 5), ""},
      {"five bytes", good.substr(0, 5), ""},
      {"one byte short of the record", good.substr(0, good.size() - 1), ""},
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: api.shop.test\r\n\r\n", ""},
      {"not a handshake record", BuildClientHello({.record_type = 23, .extensions = withName("a.test").extensions}),
       ""},
      {"not a ClientHello", BuildClientHello({.handshake_type = 2, .extensions = withName("a.test").extensions}), ""},
      {"no server_name", BuildClientHello({.extensions = {{kSupportedVersions, std::string("\x02\x03\x04", 3)}}}), ""},
      {"extensions length 0", BuildClientHello({.extensions = withName("a.test").extensions, .extensions_length = 0}),
       ""},
      {"first entry not a host name", BuildClientHello({.extensions = {{kServerName, two_entries}}}), ""},
      {"host name in a later extension",
       BuildClientHello(
           {.extensions = {{kServerName, ServerNameData("a.test", 1)}, {kServerName, ServerNameData("b.test")}}}),
       ""},
      {"name length past the bytes held", past_end, ""},
      {"name length past the extension only", short_extension, "api.shop.test"},
      {"empty name", BuildClientHello(withName("")), ""},
      // Records whose lengths agree with the bytes held while a length inside does not.
      {"session id past the end",
       BuildClientHello({.session_id = std::string(200, 's'), .record_length = 95}).substr(0, 100), ""},
      {"cipher suites past the end",
       BuildClientHello({.ciphers = std::string(300, 'c'), .record_length = 95}).substr(0, 100), ""},
      {"compression methods past the end",
       BuildClientHello({.compression = std::string(200, '\0'), .record_length = 95}).substr(0, 100), ""},
      {"extensions past the end",
       BuildClientHello({.extensions = withName("a.test").extensions, .extensions_length = 4000}), "a.test"},
      {"extension header cut", BuildClientHello({.extensions = {}, .extensions_length = 4}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSNI(c.bytes), c.name) << c.what;
  }
  // Every strict prefix of a good record yields nothing.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_EQ(ParseSNI(good.substr(0, n)), "") << n;
}

TEST(ParseSNI, ClientHellosOfTheTlsLibrary) {
  for (const std::size_t alpn : {0, 1600}) {
    std::string protocols;
    while (protocols.size() < alpn) protocols += std::string("\x0e") + "protocol-12345";
    testing::MemoryTlsClient client("db.e2e.test", protocols);
    const std::string hello = client.FirstFlight();
    EXPECT_GT(hello.size(), alpn);
    EXPECT_EQ(ParseSNI(hello), "db.e2e.test");
    EXPECT_FALSE(ClientHelloIncomplete(hello));
  }
  testing::MemoryTlsClient nameless("");
  EXPECT_EQ(ParseSNI(nameless.FirstFlight()), "");
}

TEST(ClientHelloIncomplete, ReadsOnOnlyInsideAClientHelloRecord) {
  const std::string hello = BuildClientHello(withName("a.test"));
  std::string huge = hello;
  huge[3] = '\x4f';  // a record length of about 20000 bytes: never fits
  struct Case {
    std::string bytes;
    bool more;
  };
  const Case cases[] = {
      {"", true},
      {"\x16", true},
      {"\x16\x03", true},
      {"\x16\x03\x01\x02", true},
      {hello.substr(0, 5), true},
      {hello.substr(0, 40), true},
      {hello.substr(0, hello.size() - 1), true},
      {hello, false},
      {std::string("\x16\x03\x01\x00\x00", 5), false},
      {"\x16\x04", false},
      {"G", false},
      {"GET / HTTP/1.1\r\n", false},
      {huge.substr(0, 100), false},
      {BuildClientHello({.handshake_type = 2}).substr(0, 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientHelloIncomplete(c.bytes), c.more) << ::testing::PrintToString(c.bytes);

  EXPECT_TRUE(PostgresSSLRequestIncomplete(kPostgresSSLRequest.substr(0, 3)));
  EXPECT_FALSE(PostgresSSLRequestIncomplete(kPostgresSSLRequest));
  EXPECT_FALSE(PostgresSSLRequestIncomplete(std::string("\x00\x01", 2)));
  EXPECT_FALSE(PostgresSSLRequestIncomplete(""));
}

// Inputs that once broke the parser, and seeds of the fuzz target, replayed.
TEST(ParseSNI, FuzzCorpusReplays) {
  kestle::testing::ReplayFuzzCorpus("parse_sni", [](const std::string&, const std::string& bytes) {
    const std::string name = ParseSNI(bytes);
    EXPECT_LE(name.size(), bytes.size());
    ClientHelloIncomplete(bytes);
  });
}

TEST(Peek, ReadsAClientHelloSentInPiecesAndStopsAtOtherProtocols) {
  testing::Runner pool;
  asio::ip::tcp::acceptor acceptor(pool.context(), {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();

  std::string protocols;
  while (protocols.size() < 1600) protocols += std::string("\x0e") + "protocol-12345";
  const std::string hello = testing::MemoryTlsClient("db.e2e.test", protocols).FirstFlight();
  const std::size_t name_at = hello.find("db.e2e.test");
  ASSERT_NE(name_at, std::string::npos);
  // Cuts inside the record header, inside the name and inside the extensions after it.
  const std::vector<std::size_t> cuts = {3, name_at + 4, (name_at + hello.size()) / 2, hello.size()};

  struct Case {
    std::vector<std::string> pieces;
    std::string expect;
    std::chrono::milliseconds deadline = std::chrono::seconds(30);
  };
  std::vector<std::string> hello_pieces;
  for (std::size_t i = 0, from = 0; i < cuts.size(); from = cuts[i++]) {
    hello_pieces.push_back(hello.substr(from, cuts[i] - from));
  }
  const std::vector<Case> cases = {
      {hello_pieces, hello},
      // Not a ClientHello: the first read is all there is, nothing more is awaited.
      {{"GET / HTTP/1.1\r\n"}, "GET / HTTP/1.1\r\n"},
      // A ClientHello that stops arriving is given up at the deadline.
      {{hello_pieces[0]}, "<failed>", std::chrono::milliseconds(300)},
  };
  for (const auto& c : cases) {
    std::promise<std::string> peeked;
    asio::co_spawn(
        pool.context(),
        [&]() -> asio::awaitable<void> {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          Peek peek;
          const bool ok =
              co_await peek.ReadFrom(socket, WantsClientHello, std::chrono::steady_clock::now() + c.deadline);
          peeked.set_value(ok ? std::string(peek.Bytes()) : "<failed>");
          // Holds the connection until the client closes it.
          std::array<char, 1> rest;
          co_await socket.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
    testing::RawClient client(port);
    ASSERT_TRUE(client.ok());
    for (const auto& piece : c.pieces) {
      ASSERT_TRUE(client.Send(piece));
      // The next piece goes out only once this one has been read.
      ASSERT_TRUE(testing::WaitUntilRead(client.fd()));
    }
    auto result = peeked.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::string got = result.get();
    EXPECT_EQ(got, c.expect);
    if (c.expect == hello) {
      EXPECT_EQ(ParseSNI(got), "db.e2e.test");
    }
  }
}

TEST(PrefixedBio, HandsOutThePrefixAloneThenLiveBytes) {
  const std::string prefix(517, 'p');
  BIO* live = BIO_new(BIO_s_mem());
  BIO_write(live, "live bytes", 10);
  BIO* bio = NewPrefixedBio(prefix);
  ASSERT_NE(bio, nullptr);
  BIO_push(bio, live);
  std::vector<int> reads;
  char buffer[100];
  for (int n; (n = BIO_read(bio, buffer, sizeof buffer)) > 0;) {
    reads.push_back(n);
    if (reads.size() == 7) {
      EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "live bytes");
      break;
    }
  }
  EXPECT_EQ(reads, (std::vector<int>{100, 100, 100, 100, 100, 17, 10}));
  // An empty memory BIO asks to retry, and the filter passes that on.
  EXPECT_LE(BIO_read(bio, buffer, sizeof buffer), 0);
  EXPECT_TRUE(BIO_should_retry(bio));
  BIO_free_all(bio);
}

}  // namespace
}  // namespace kestle::server
