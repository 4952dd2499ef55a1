// libFuzzer target for the HTTP/1.1 response-head parser: the head whole and
// arriving in pieces (which must agree, and a piece found malformed must be
// malformed whole), its framing decision, and the same bytes read by Beast's
// response parser, whose reading of heads the parser keeps: both must accept
// the same heads with the same status, fields, framing and keep-alive, and
// refuse the same. The first byte chooses whether the answer is to HEAD.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/none.hpp>

#include "net/client/response_head.hpp"

namespace {

using namespace kestle::net;
using client::BodyFraming;
using client::ResponseHead;
using client::ResponseHeadParser;
namespace bhttp = boost::beast::http;

constexpr std::size_t kLimit = 4096;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Beast's reading of a head: fields in canonical form, framing, keep-alive.
class Reference final : public bhttp::basic_parser<false> {
 public:
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  void on_request_impl(bhttp::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override { status = code; }
  void on_field_impl(bhttp::field, string_view name, string_view value, error_code&) override {
    fields.emplace_back(http::Fields::Canonical(std::string_view(name)), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}
};

// A Content-Length of more than 18 digits is refused here (the shared rule
// of both sides) and read by Beast: such heads are left out of the comparison.
bool longLength(const ResponseHead&, std::string_view bytes) {
  std::size_t digits = 0;
  for (const char c : bytes) {
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 18) return true;
  }
  return false;
}

void compareWithBeast(std::string_view bytes, bool head_request, const ResponseHeadParser::Outcome& got,
                      const ResponseHead& head) {
  if (bytes.size() >= kLimit || longLength(head, bytes)) return;
  Reference ref;
  ref.header_limit(kLimit);
  // The client reads answers of any length; Beast's default refuses a
  // declared length over 8 MB before the body starts.
  ref.body_limit(boost::none);
  ref.eager(false);
  if (head_request) ref.skip(true);
  boost::beast::error_code ec;
  const std::size_t used = ref.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == bhttp::error::need_more) {
    check(got.state == ResponseHeadParser::State::kIncomplete);
    return;
  }
  if (ec) {
    check(got.state == ResponseHeadParser::State::kMalformed);
    return;
  }
  check(ref.is_header_done());
  check(got.state == ResponseHeadParser::State::kComplete);
  check(got.consumed == used);
  check(head.status == ref.status);
  check(head.fields.size() == ref.fields.size());
  std::size_t i = 0;
  for (const auto& f : head.fields) {
    check(f.name == ref.fields[i].first && f.value == ref.fields[i].second);
    ++i;
  }
  const auto length = ref.content_length();
  check(head.content_length.has_value() == length.has_value());
  if (length) check(*head.content_length == *length);
  BodyFraming framing = BodyFraming::kUntilClose;
  if (ref.is_done()) {
    framing = BodyFraming::kNone;
  } else if (ref.chunked()) {
    framing = BodyFraming::kChunked;
  } else if (length) {
    framing = BodyFraming::kLength;
  }
  check(head.framing == framing);
  check(head.KeepAlive() == ref.keep_alive());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head_request = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  ResponseHeadParser parser(kLimit);
  ResponseHead head;
  const auto whole = parser.Parse(bytes, head_request, head);
  if (whole.state == ResponseHeadParser::State::kComplete) {
    check(whole.consumed <= bytes.size());
    check(head.version == 10 || head.version == 11);
    check((head.framing == BodyFraming::kLength) ==
          (head.content_length.value_or(0) > 0 && head.framing != BodyFraming::kNone));
  }
  compareWithBeast(bytes, head_request, whole, head);

  // The same bytes in pieces: each call goes on from the lines the last one kept.
  ResponseHeadParser again(kLimit);
  ResponseHead piecewise;
  ResponseHeadParser::Outcome last;
  for (std::size_t end = 1; end <= bytes.size(); end += 1 + end / 3) {
    last = again.Parse(bytes.substr(0, end), head_request, piecewise);
    if (last.state == ResponseHeadParser::State::kMalformed) {
      check(whole.state == ResponseHeadParser::State::kMalformed);
      return 0;
    }
    if (last.state == ResponseHeadParser::State::kComplete) break;
  }
  if (last.state != ResponseHeadParser::State::kComplete) last = again.Parse(bytes, head_request, piecewise);
  check(last.state == whole.state);
  if (whole.state == ResponseHeadParser::State::kComplete) {
    check(last.consumed == whole.consumed);
    check(piecewise.status == head.status && piecewise.framing == head.framing);
    check(piecewise.fields.size() == head.fields.size());
  }
  return 0;
}
