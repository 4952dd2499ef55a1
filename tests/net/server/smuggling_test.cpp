// Request smuggling and malformed input against the HTTP/1.1 server, with a
// recording handler: a rejected request is answered with the right status
// and the connection closed; nothing hidden in it ever reaches the handler
// as a request of its own; the server keeps serving.
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "net/server/fixture.hpp"

namespace kestle::testing {
namespace {

// Sends `bytes` on a new connection (then, with `half_close`, ends the
// sending side) and returns everything the server sends until it closes
// (reads end after 10 s at most).
std::string sendRaw(int port, const std::string& bytes, bool half_close = false) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  timeval timeout{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
  if (half_close) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof(buffer), 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) out += "<TIMEOUT>";
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<std::string> statuses(const std::string& answer) {
  std::vector<std::string> out;
  for (std::size_t pos = answer.find("HTTP/1.1 "); pos != std::string::npos; pos = answer.find("HTTP/1.1 ", pos + 1)) {
    out.push_back(answer.substr(pos + 9, 3));
  }
  return out;
}

class Smuggling : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartTestServer(pool_, handler_, nullptr);
    port_ = server_->LocalEndpoint().port();
  }
  void TearDown() override { server_->Close(); }
  TestHandler handler_;
  Pool pool_;
  std::shared_ptr<net::server::Server> server_;
  int port_ = 0;
};

using namespace std::string_literals;

const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";

TEST_F(Smuggling, RejectedShapesNeverReachTheHandler) {
  struct Case {
    std::string name;
    std::string head;  // the smuggled request follows it
    std::string status;
  };
  const Case cases[] = {
      {"CL and TE",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"TE and CL",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", "400"},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
      {"xchunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n", "501"},
      {"coding list", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", "501"},
      {"unknown coding with CL",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", "400"},
      {"two TE fields",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", "400"},
      {"obs-fold TE", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", "400"},
      {"obs-fold other", "POST /echo HTTP/1.1\r\nHost: a\r\nX-A: b\r\n\tc\r\nContent-Length: 0\r\n\r\n", "400"},
      {"space before colon", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n", "400"},
      {"CL leading zeros", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 000\r\n\r\n", "400"},
      {"CL list", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 0, 0\r\n\r\n", "400"},
      {"differing CLs", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 36\r\n\r\n", "400"},
      {"equal CLs", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", "400"},
      {"duplicate Host", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"missing Host", "GET /hello HTTP/1.1\r\n\r\n", "400"},
      {"chunked on 1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"bare LF", "GET /hello HTTP/1.1\nHost: a\n\n", "400"},
      {"bare CR", "GET /hello HTTP/1.1\r\nHost: a\rX: b\r\n\r\n", "400"},
      {"NUL in value", "GET /hello HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"s, "400"},
      {"unknown version", "GET /hello HTTP/1.2\r\nHost: a\r\n\r\n", "505"},
      {"unknown expectation", "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: fast\r\nContent-Length: 0\r\n\r\n", "417"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    const std::string answer = sendRaw(port_, c.head + kSmuggled);
    EXPECT_EQ(statuses(answer), std::vector<std::string>{c.status}) << c.name << "\n" << answer;
    EXPECT_EQ(answer.find("<TIMEOUT>"), std::string::npos) << c.name << ": connection left open";
  }
  EXPECT_TRUE(handler_.Seen().empty()) << ::testing::PrintToString(handler_.Seen());
  EXPECT_EQ(statuses(sendRaw(port_, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")),
            std::vector<std::string>{"200"});
}

// A connection that ends after its answer closes at once only when nothing
// is left to read: unread input would make the close a reset, and a reset
// destroys the part of a large answer the client has not read yet.
TEST_F(Smuggling, ClosingAnswerArrivesWholeWhenTheClientSentMore) {
  const std::string filler(30000, 'z');
  const std::string answer =
      sendRaw(port_, "GET /big?n=2000000 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" + filler);
  EXPECT_EQ(statuses(answer), std::vector<std::string>{"200"});
  // The body is chunked: a cut answer lacks the last chunk.
  EXPECT_TRUE(answer.ends_with("\r\n0\r\n\r\n"))
      << answer.size() << " bytes, ending " << answer.substr(answer.size() - std::min<std::size_t>(answer.size(), 40));
}

TEST_F(Smuggling, BrokenChunkedBodiesEndTheConnection) {
  // The head is sound, so the handler sees the request; the body is cut at
  // the malformed chunk and what follows is never read as a request.
  const std::string cases[] = {
      "-5\r\n",
      "0x5\r\nhello\r\n0\r\n\r\n",
      "5 \r\nhello\r\n0\r\n\r\n",
      "5\nhello\r\n0\r\n\r\n",
      "5\r\nhelloXX\r\n0\r\n\r\n",
      "fffffffffffffffff\r\n",
      "5;\n\r\nhello\r\n0\r\n\r\n",
      "0\r\nX: a\r\n b\r\n\r\n",
  };
  for (const auto& body : cases) {
    const std::string answer =
        sendRaw(port_, "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + body + kSmuggled);
    EXPECT_EQ(answer.find("<TIMEOUT>"), std::string::npos) << body;
    // Never a complete chunked answer: the final chunk is missing.
    EXPECT_EQ(answer.find("\r\n0\r\n\r\n"), std::string::npos) << body << "\n" << answer;
  }
  for (const auto& seen : handler_.Seen()) EXPECT_EQ(seen, "POST /echo");
}

TEST_F(Smuggling, SoundPipelinedRequestsAreAllServed) {
  const std::string answer =
      sendRaw(port_,
              "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
              "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"
              "GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(statuses(answer), (std::vector<std::string>{"200", "200", "200"})) << answer;
  EXPECT_EQ(handler_.Seen(), (std::vector<std::string>{"POST /echo", "POST /echo", "GET /hello"}));
  EXPECT_NE(answer.find("Content-Length: 5\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"), std::string::npos) << answer;
}

TEST_F(Smuggling, HeadersUpToOneMebibyte) {
  const std::string filler = "X-Fill: " + std::string(1000, 'f') + "\r\n";
  std::string fits = "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
  while (fits.size() + filler.size() < 1024 * 1024 - 100) fits += filler;
  EXPECT_EQ(statuses(sendRaw(port_, fits + "\r\n")), std::vector<std::string>{"200"});
  std::string too_big = fits + filler + filler + "\r\n";
  EXPECT_EQ(statuses(sendRaw(port_, too_big)), std::vector<std::string>{"431"});
}

TEST_F(Smuggling, ExpectContinue) {
  // The interim answer comes when the handler reads the body.
  const std::string answer = sendRaw(
      port_,
      "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_EQ(statuses(answer), (std::vector<std::string>{"100", "200"})) << answer;
  // A handler that never reads the body sends no 100 and closes the connection.
  const std::string skipped =
      sendRaw(port_, "POST /hello HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(statuses(skipped), (std::vector<std::string>{"200"})) << skipped;
}

TEST_F(Smuggling, AnswerHeadsCarryOnlyTheServersFramingAndWholeLines) {
  // The handler's framing and connection fields give way to the server's,
  // a name that is no token is left out and line breaks in a value become
  // spaces; a HEAD answer keeps the length of the body it leaves out.
  const std::string head =
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
      "HTTP/1.1 200 OK\r\nLink: </a.css>; rel=preload\r\nContent-Length: 2\r\nX-Split: a  X-Injected: 1\r\n"
      "Date: Tue, 15 Nov 1994 08:12:31 GMT\r\nConnection: close\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {{"GET", head + "ok"}, {"HEAD", head}};
  for (const auto& [method, want] : cases) {
    EXPECT_EQ(sendRaw(port_, method + " /fields HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"), want) << method;
  }
}

TEST_F(Smuggling, UpgradeHandsOverTheConnectionWithBytesAlreadyRead) {
  // The bytes after the request arrive with it; the taken-over connection
  // must deliver them first.
  const std::string answer =
      sendRaw(port_, "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\nEARLY+LATE", true);
  ASSERT_EQ(answer.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Upgrade: test\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "EARLY+LATE");
  // Without an upgrade request the handler cannot take the connection over.
  const std::string plain = sendRaw(port_, "GET /ws HTTP/1.1\r\nHost: a\r\n\r\n", true);
  EXPECT_EQ(statuses(plain), std::vector<std::string>{"101"}) << plain;
  EXPECT_EQ(plain.substr(plain.find("\r\n\r\n") + 4), "");
}

}  // namespace
}  // namespace kestle::testing
