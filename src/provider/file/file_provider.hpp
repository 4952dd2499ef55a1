#pragma once

#include <string>

#include "common/asio.hpp"
#include "common/stop_signal.hpp"
#include "model/model.hpp"
#include "provider/file/routes_document.hpp"

namespace kestle::provider::file {

/// The provider name that the routes file's messages carry.
inline constexpr std::string_view kProviderName = "file";

/// The routes-file source: reads the routes file into provider messages, once
/// at start and again after every change of the file.
class FileProvider {
 public:
  /// `file_path` is the routes-file setting; `host_address` the address at
  /// which services on the host machine are reached (targets given as a bare
  /// port, and targets naming the host-gateway alias, point there).
  FileProvider(std::string file_path, std::string host_address);

  /// Reads and decodes the routes file into a message named "file". Never
  /// fails as an operation: a problem is put into the message's `Err` (then
  /// every list is empty). A file that cannot be read and a document that does
  /// not decode are also reported on the console log. Blocking file read: call
  /// it from the provider's own task.
  model::Message loadFile() const;

  /// The provider's task: loads the file, logs the counts and sends the
  /// message; then watches the file and, for every write to it and every file
  /// that appears at its path (also by renaming one onto it), logs "Routes
  /// file changed, reloading...", loads it again and sends the new message.
  /// Metadata changes alone and removal send nothing. A send waits while the
  /// queue is full. Returns once `stop` fires (promptly, also while waiting
  /// to send) or the watcher fails. Runs on a strand of its own over the
  /// executor it is spawned on; the provider and both arguments must outlive it.
  asio::awaitable<void> Run(StopSignal& stop, model::MessageQueue& queue);

  const std::string& filePath() const { return file_path_; }
  const std::string& hostAddress() const { return host_address_; }

 private:
  asio::awaitable<void> watch(StopSignal& stop, model::MessageQueue& queue);

  std::string file_path_;
  std::string host_address_;
};

}  // namespace kestle::provider::file
