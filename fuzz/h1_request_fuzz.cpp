// libFuzzer target for the HTTP/1.1 request side: the head parser (whole, and
// in two pieces as a head arrives over the network, which must agree), the
// framing checks, the target split, and the chunk decoder over what follows
// the head, fed in small pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/server/h1_parser.hpp"

namespace {

using namespace kestle::net::server;

void decodeChunks(std::string_view in) {
  ChunkDecoder decoder(1024);
  char out[7];
  std::size_t total = 0;
  for (std::size_t at = 0; at < in.size() && !decoder.done() && !decoder.failed();) {
    const std::size_t piece = std::min<std::size_t>(in.size() - at, 5);
    const auto step = decoder.Decode(in.substr(at, piece), out);
    if (step.consumed > piece || step.produced > sizeof out) __builtin_trap();
    if (step.consumed == 0 && step.produced == 0) break;
    at += step.consumed;
    total += step.produced;
  }
  if (total > in.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kLimit = 4096;
  std::size_t scanned = 0;
  RequestHead head;
  const HeadResult whole = ParseRequestHead(bytes, kLimit, scanned, head);
  if (whole.state == ParseState::kComplete && whole.consumed > size) __builtin_trap();

  // The same bytes in two pieces: the second call carries what the first scanned.
  std::size_t scanned_again = 0;
  RequestHead again;
  const HeadResult first = ParseRequestHead(bytes.substr(0, size / 2), kLimit, scanned_again, again);
  if (first.state == ParseState::kIncomplete) {
    const HeadResult second = ParseRequestHead(bytes, kLimit, scanned_again, again);
    if (second.state != whole.state || second.consumed != whole.consumed) __builtin_trap();
  }

  if (whole.state == ParseState::kComplete) {
    CheckFraming(head);
    std::string raw_path, path, raw_query, authority;
    SplitTarget(head.method, head.target, raw_path, path, raw_query, authority);
    decodeChunks(bytes.substr(whole.consumed));
  } else {
    decodeChunks(bytes);
  }
  return 0;
}
