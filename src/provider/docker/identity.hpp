#pragma once

#include <chrono>
#include <map>
#include <string>

#include "common/asio.hpp"
#include "provider/docker/engine_client.hpp"

namespace kestle::provider::docker {

/// The container this process runs in, as the Engine describes it. Every
/// field is empty when the process runs in no container or the Engine cannot
/// tell; JSON writers leave out the empty fields.
struct SelfIdentity {
  std::string ContainerName;                  ///< without a leading "/"
  std::string ComposeProject;                 ///< label com.docker.compose.project
  std::string WorkingDir;                     ///< label com.docker.compose.project.working_dir
  std::map<std::string, std::string> Mounts;  ///< path inside the container to its source on the host
};

/// Finds this process's own container: inspects the container named by the
/// machine's host name through a client of its own (from the Docker client
/// environment). Never fails: any failure, or no answer within `limit`, gives
/// the empty identity. Also ends early, empty, when the awaiting coroutine is
/// cancelled.
asio::awaitable<SelfIdentity> Identify(std::chrono::steady_clock::duration limit);

/// The identity read from one container's inspection; empty when the Engine
/// cannot inspect it. Used by `Identify` after it has read the host name.
asio::awaitable<SelfIdentity> identifyContainer(EngineClient& client, const std::string& id_or_name);

}  // namespace kestle::provider::docker
