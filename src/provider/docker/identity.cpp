/*
 * Finds this process's own container by asking the Engine about the container named by the host
 * name, and gives up when a timer fires first. identifyContainer copies the name, two Compose
 * labels and the mounts out of the inspection; Identify turns every failure or timeout into the
 * empty identity.
 */
#include "provider/docker/identity.hpp"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kestle::provider::docker {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<SelfIdentity> identifyContainer(EngineClient& client, const std::string& id_or_name) {
  auto details = co_await client.InspectContainer(id_or_name);
  if (!details) co_return SelfIdentity{};
  SelfIdentity out;
  // Drops the Engine's leading "/", so "/web-1" becomes "web-1".
  out.ContainerName = details->Name.starts_with('/') ? details->Name.substr(1) : details->Name;
  if (auto it = details->Labels.find("com.docker.compose.project"); it != details->Labels.end()) {
    out.ComposeProject = it->second;
  }
  if (auto it = details->Labels.find("com.docker.compose.project.working_dir"); it != details->Labels.end()) {
    out.WorkingDir = it->second;
  }
  for (const auto& m : details->Mounts) {
    // Mounts without a host source are skipped; when a destination repeats, the last source wins.
    if (!m.Source.empty()) out.Mounts[m.Destination] = m.Source;
  }
  co_return out;
}

asio::awaitable<SelfIdentity> Identify(std::chrono::steady_clock::duration limit) {
  // Inside a container the host name is, unless configured otherwise, the
  // beginning of the container's ID, which the Engine accepts for inspection.
  char name[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even when a long name is cut
  // short.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') co_return SelfIdentity{};
  auto client = EngineClient::FromEnv();
  if (!client) co_return SelfIdentity{};
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto result =
      co_await (identifyContainer(**client, name) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer finished first; the `||` has then cancelled the inspection.
  if (result.index() != 0) co_return SelfIdentity{};
  co_return std::move(std::get<0>(result));
}

}  // namespace kestle::provider::docker
