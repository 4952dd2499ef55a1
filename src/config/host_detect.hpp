#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestle::config {

struct MachineFacts;

/// Finds how the host machine is reached from this process: HOST_GATEWAY_IP
/// when set, "localhost" outside a container, else the default gateway of
/// process 1's route table, else the host-gateway alias (with three warnings).
std::string Detect(const MachineFacts& facts);

/// True when the container marker file can be looked up.
bool isDocker(const MachineFacts& facts);

/// The default gateway from a route table's text, if a default route has one.
std::optional<std::string> readHostRoute(std::string_view table);

/// Decodes 8 hex digits holding an IPv4 address in little-endian byte order
/// ("0101A8C0" is 192.168.1.1).
std::optional<std::string> parseHexIPLE(std::string_view text);

}  // namespace kestle::config
