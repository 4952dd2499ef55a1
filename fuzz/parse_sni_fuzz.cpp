// libFuzzer target for the ClientHello reader: any bytes, no crash, no read
// outside the input, and a name that is always a piece of the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/client_hello.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string name = kestle::server::ParseSNI(bytes);
  if (!name.empty() && bytes.find(name) == std::string_view::npos) __builtin_trap();
  kestle::server::ClientHelloIncomplete(bytes);
  kestle::server::ClientHelloIncomplete(bytes, 64);
  kestle::server::PostgresSSLRequestIncomplete(bytes);
  return 0;
}
