// The system's trusted roots, private to a test: `mkcert -install` (run by
// scripts/certs.sh) adds its CA to them, and clients that trust the system
// (curl, kestle doctor) read them. Copies of /etc/ssl/certs and
// /usr/local/share/ca-certificates are mounted over the real folders in a
// mount namespace of the command's own, so the machine's roots never change.
// Needs root.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle::testing {

class PrivateTrust {
 public:
  /// Copies the system's roots into `dir`; false (with `error()`) on failure.
  explicit PrivateTrust(std::string dir) : dir_(std::move(dir)) {
    const auto copied =
        RunCommand(fmt::format("cp -a /etc/ssl/certs '{}/etc-ssl-certs' && "
                               "cp -a /usr/local/share/ca-certificates '{}/local-ca-certificates'",
                               dir_, dir_));
    if (copied.status != 0) error_ = copied.err;
  }
  const std::string& error() const { return error_; }

  /// `command` (a shell command without double quotes) run where the trusted
  /// roots are the copies, after `setup` (more mounts, without double quotes).
  std::string Wrap(const std::string& command, const std::string& setup = "") const {
    return fmt::format(
        "unshare --mount sh -c \"mount --bind '{}/etc-ssl-certs' /etc/ssl/certs && "
        "mount --bind '{}/local-ca-certificates' /usr/local/share/ca-certificates && {}{}\"",
        dir_, dir_, setup.empty() ? "" : setup + " && ", command);
  }

 private:
  std::string dir_;
  std::string error_;
};

}  // namespace kestle::testing
