// libFuzzer target for the container label dialects. The input is a label set,
// one "key=value" per line (a line without "=" is a key with an empty value);
// every dialect reads the same set, as the Docker provider does for a container.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "provider/docker/labels.hpp"

using namespace kestle::provider::docker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  LabelMap labels;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t eq = line.find('=');
    labels[std::string(line.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1));
  }
  parseProxyLabels(labels);
  parseTraefikLabels(labels);
  parseTraefikTcpLabels(labels);
  hasCaddyBlock(labels);
  parseCaddyLabels(labels);
  for (const auto& [key, value] : labels) labelNumber(value);
  return 0;
}
