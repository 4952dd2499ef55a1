#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"

/// Watching one file path with inotify, across replacements of the file.
namespace kestle::provider::file {

/// Kinds of change to the file at the watched path (bits of `PathEvent::kinds`).
enum ChangeKind : unsigned {
  kCreate = 1,      ///< a file appeared at the path (created, or renamed onto it)
  kWrite = 2,       ///< the file's content changed (written or truncated)
  kRemove = 4,      ///< the file at the path was deleted
  kRename = 8,      ///< the file at the path was renamed away
  kAttribute = 16,  ///< only metadata changed (permissions, times, links)
};

/// One notification: the kinds of change, or a watcher error after which
/// changes may have been missed.
struct PathEvent {
  unsigned kinds = 0;
  std::optional<Error> error;
};

/// Watches the file at one path: the file itself (following a symbolic link)
/// for writes, metadata changes, deletion and renaming, and the directory that
/// holds the path for a file created or renamed onto it. When a file appears
/// at the path the watch moves to that file; when the file leaves the path the
/// watch on it is dropped, so changes to a renamed-away file (an editor's
/// backup) are not reported. Used by one coroutine at a time; not thread-safe.
class PathWatch {
 public:
  /// Creates the watcher, read through `executor`. Nothing is armed yet.
  static Result<std::unique_ptr<PathWatch>> Create(const asio::any_io_executor& executor, std::string path);

  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  /// Arms the watch on the file at the path, replacing the watch on an
  /// earlier file. Fails when nothing can be watched there (for example, no file).
  Result<void> WatchFile();

  /// Arms the watch on the directory that holds the path.
  Result<void> WatchDirectory();

  /// Waits for the next notifications about the path (at least one) and
  /// returns them in order. An error means the watcher cannot be read any more.
  /// Cancelling the wait (for example through `||`) loses nothing.
  asio::awaitable<Result<std::vector<PathEvent>>> Next();

 private:
  PathWatch(asio::posix::stream_descriptor descriptor, std::string path);

  void dropFile();
  std::vector<PathEvent> decode(std::size_t size);

  asio::posix::stream_descriptor descriptor_;
  std::string path_;
  std::string directory_;
  std::string name_;
  int file_wd_ = -1;
  int directory_wd_ = -1;
  alignas(inotify_event) std::array<char, 16384> buffer_{};
};

}  // namespace kestle::provider::file
