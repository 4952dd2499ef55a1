/*
 * Tests self-identification against a live Docker Engine. One test starts a container with Compose
 * labels, a bind-mounted file, a bind-mounted directory and a tmpfs. It then checks that
 * identifyContainer, given only the container's host name, recovers the name, Compose project,
 * working directory and host-backed mounts. The other test checks that Identify still returns an
 * identity, with every field empty, for an unrelated host name, a missing socket, an unusable
 * address and an Engine that never replies.
 */
#include "provider/docker/identity.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "engine_fixture.hpp"
#include "support/files.hpp"

namespace kestle::provider::docker::testing {
namespace {

// True only when all four fields are empty, so a failing case can still print whatever
// ContainerName came back.
bool empty(const SelfIdentity& id) {
  return id.ContainerName.empty() && id.ComposeProject.empty() && id.WorkingDir.empty() && id.Mounts.empty();
}

// A container started the way Compose starts one, looked up by its host
// name, which is the beginning of its ID.
TEST(DockerIdentity, ComposeContainerByItsHostName) {
  KESTLE_REQUIRE_ENGINE();
  kestle::testing::TempDir host_dir;
  kestle::testing::WriteFile(host_dir / "routes.yaml", "routes: []\n");
  Sandbox box;
  const std::string name =
      box.Run("kt-self", {.labels = {{"com.docker.compose.project", "demo"},
                                     {"com.docker.compose.project.working_dir", "/home/dev/stack"}},
                          .extra = {"-v", host_dir / "routes.yaml" + ":/app/routes.yaml:ro", "-v",
                                    host_dir.path() + ":/data", "--mount", "type=tmpfs,destination=/scratch"}});
  const auto hostname = Docker({"inspect", "-f", "{{.Config.Hostname}}", name});
  ASSERT_EQ(hostname.status, 0) << hostname.err;
  // The inspect output ends with a newline. If none is found, find gives npos and substr keeps the
  // whole string.
  const std::string short_id = hostname.out.substr(0, hostname.out.find('\n'));
  // Docker's default host name is the 12-character short ID, so this size confirms the lookup key
  // really is an ID prefix and not a custom name.
  ASSERT_EQ(short_id.size(), 12u) << short_id;

  auto client = EngineClient::Create(*ParseDockerHost(EngineHost()));
  ASSERT_TRUE(client);
  const auto id = RunFor(identifyContainer(**client, short_id));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ContainerName, name);
  EXPECT_EQ(id->ComposeProject, "demo");
  EXPECT_EQ(id->WorkingDir, "/home/dev/stack");
  // The tmpfs mount has no source on the host and is left out.
  EXPECT_EQ(id->Mounts, (std::map<std::string, std::string>{{"/app/routes.yaml", host_dir / "routes.yaml"},
                                                            {"/data", host_dir.path()}}));
}

TEST(DockerIdentity, EmptyWhenNoContainerAnswers) {
  KESTLE_REQUIRE_ENGINE();
  // An Engine that accepts the connection and never answers.
  kestle::testing::TempDir dir;
  const std::string silent_path = dir / "silent.sock";
  // The socket listens but never accepts. The kernel queues the client's connection (backlog 4),
  // so connecting succeeds and the request waits for a reply that never comes.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf truncates the path to fit sun_path and always leaves it NUL-terminated.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", silent_path.c_str());
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);

  const std::pair<const char*, std::string> cases[] = {
      // This machine's host name names no container of the test Engine.
      {"host name of no container", EngineHost()},
      {"no Engine", "unix:///nonexistent/kestle/docker.sock"},
      {"no usable address", "ssh://dev@engine"},
      {"an Engine that does not answer in time", "unix://" + silent_path},
  };
  for (const auto& [name, host] : cases) {
    DockerEnv env({{"DOCKER_HOST", host}});
    DockerProvider provider("net");
    // Identify is given 300ms while the outer wait is 10s, so the silent Engine case shows whether
    // Identify gives up on its own.
    const auto id = RunFor(provider.Identify(300ms), 10s);
    ASSERT_TRUE(id) << name << ": Identify did not return";
    EXPECT_TRUE(empty(*id)) << name << ": " << id->ContainerName;
  }
  ::close(silent);
}

}  // namespace
}  // namespace kestle::provider::docker::testing
