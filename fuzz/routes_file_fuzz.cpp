// Fuzz target for the routes-file loader: the YAML reader, the checks of the
// document's shape and its decoding, then what the file provider does with a
// decoded document (host names, HTTP and TCP targets against an IPv4 and an
// IPv6 host address). Built with AFL++'s g++ wrapper, since the loader returns
// std::expected (see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "provider/file/routes_document.hpp"

using namespace kestle::provider::file;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = DecodeRoutesDocument(text);
  if (!decoded) return 0;
  for (const std::string_view host_address : {"192.168.65.2", "fd00::2"}) {
    for (const auto& entry : decoded->Routes) {
      hostnames(entry);
      resolveTarget(entry.Target, host_address);
    }
    for (const auto& entry : decoded->TCP) resolveTcpTarget(entry.Target, host_address);
  }
  return 0;
}
