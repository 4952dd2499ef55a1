/*
 * Checks how resolveContainerRoute picks a container's upstream. Without a port label, each case's
 * ports come in a different order, mix TCP and UDP, and include a zero and a duplicate. Each case
 * must give the container's address with its lowest nonzero TCP port, or no route and a logged
 * message when it has no TCP port. A port label then overrides whatever the container exposes.
 */
#include <gtest/gtest.h>

#include "provider/docker/docker_provider.hpp"
#include "support/stdout_capture.hpp"

namespace kestle::provider::docker {
namespace {

// The log names this container "app", without the slash of its Engine name; its only address is on
// "net", the network every call below asks for.
ContainerSummary container(std::vector<ContainerPort> ports) {
  ContainerSummary c;
  c.Names = {"/app"};
  c.Ports = std::move(ports);
  c.NetworkIPs = {{"net", "10.9.0.2"}};
  return c;
}

TEST(ContainerRoute, WithoutAPortLabelTheLowestTcpPortServesInAnyListOrder) {
  parsedLabels labels;
  labels.Hosts = {"app.test"};
  labels.Path = "/";
  struct Case {
    std::vector<ContainerPort> ports;
    std::string target;  // empty: no route
  };
  const std::vector<Case> cases = {
      {{{9000, "tcp"}, {8500, "udp"}, {8080, "tcp"}, {7000, "udp"}}, "http://10.9.0.2:8080"},
      {{{7000, "udp"}, {8080, "tcp"}, {8500, "udp"}, {9000, "tcp"}}, "http://10.9.0.2:8080"},
      {{{0, "tcp"}, {3000, "tcp"}, {3000, "tcp"}}, "http://10.9.0.2:3000"},
      {{{53, "udp"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A fresh capture per case, so the no-port message is looked for only in this call's output.
    testing::StdoutCapture log;
    const auto routes = resolveContainerRoute(labels, "docker", container(c.ports), "net");
    if (c.target.empty()) {
      EXPECT_TRUE(routes.empty());
      EXPECT_NE(log.Text().find("Container app (docker) has no port configured"), std::string::npos) << log.Text();
      continue;
    }
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].Target, c.target);
  }
  // Set after the loop so that the table above runs without a port label.
  labels.Port = 9000;
  const auto labelled = resolveContainerRoute(labels, "docker", container({{8080, "tcp"}}), "net");
  ASSERT_EQ(labelled.size(), 1u);
  EXPECT_EQ(labelled[0].Target, "http://10.9.0.2:9000") << "a port label wins";
}

}  // namespace
}  // namespace kestle::provider::docker
