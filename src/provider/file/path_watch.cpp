#include "provider/file/path_watch.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "common/file.hpp"

namespace kestle::provider::file {
namespace {

constexpr std::uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kDirectoryMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;

}  // namespace

Result<std::unique_ptr<PathWatch>> PathWatch::Create(const asio::any_io_executor& executor, std::string path) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Failf("inotify_init1: {}", OsErrorText(errno));
  return std::unique_ptr<PathWatch>(new PathWatch(asio::posix::stream_descriptor(executor, fd), std::move(path)));
}

PathWatch::PathWatch(asio::posix::stream_descriptor descriptor, std::string path)
    : descriptor_(std::move(descriptor)), path_(std::move(path)) {
  const std::filesystem::path p(path_);
  directory_ = p.parent_path().string();
  if (directory_.empty()) directory_ = ".";
  name_ = p.filename().string();
}

Result<void> PathWatch::WatchFile() {
  const int wd = ::inotify_add_watch(descriptor_.native_handle(), path_.c_str(), kFileMask);
  if (wd < 0) return Failf("watch {}: {}", path_, OsErrorText(errno));
  // The same file answers with the same number; a new file with a new one,
  // and the earlier file's watch goes.
  if (file_wd_ >= 0 && file_wd_ != wd) ::inotify_rm_watch(descriptor_.native_handle(), file_wd_);
  file_wd_ = wd;
  return {};
}

Result<void> PathWatch::WatchDirectory() {
  const int wd = ::inotify_add_watch(descriptor_.native_handle(), directory_.c_str(), kDirectoryMask);
  if (wd < 0) return Failf("watch {}: {}", directory_, OsErrorText(errno));
  directory_wd_ = wd;
  return {};
}

void PathWatch::dropFile() {
  // The kernel may have dropped the watch already (its file is gone); the
  // error of removing it again means nothing then.
  if (file_wd_ >= 0) ::inotify_rm_watch(descriptor_.native_handle(), file_wd_);
  file_wd_ = -1;
}

asio::awaitable<Result<std::vector<PathEvent>>> PathWatch::Next() {
  for (;;) {
    auto [ec, size] = co_await descriptor_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Failf("read inotify events: {}", ec.message());
    std::vector<PathEvent> events = decode(size);
    if (!events.empty()) co_return events;
  }
}

std::vector<PathEvent> PathWatch::decode(std::size_t size) {
  std::vector<PathEvent> events;
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= size) {
    inotify_event event;
    std::memcpy(&event, buffer_.data() + offset, sizeof event);
    const char* name_bytes = buffer_.data() + offset + sizeof(inotify_event);
    offset += sizeof(inotify_event) + event.len;
    if (offset > size) break;
    const std::string_view name(name_bytes, event.len == 0 ? 0 : ::strnlen(name_bytes, event.len));
    const std::uint32_t mask = event.mask;

    if (mask & IN_Q_OVERFLOW) {
      // Events were lost, perhaps a replacement of the file: watch whatever
      // file is at the path now.
      if (!WatchFile()) dropFile();
      events.emplace_back().error =
          Error("inotify event queue overflowed; changes to the routes file may have been missed");
      continue;
    }
    if (file_wd_ >= 0 && event.wd == file_wd_) {
      if (mask & IN_IGNORED) {
        file_wd_ = -1;
        continue;
      }
      unsigned kinds = 0;
      if (mask & IN_MODIFY) kinds |= kWrite;
      if (mask & IN_ATTRIB) kinds |= kAttribute;
      if (mask & IN_DELETE_SELF) kinds |= kRemove;
      if (mask & IN_MOVE_SELF) kinds |= kRename;
      // The file no longer sits at the path: what happens to it from now on
      // is not a change of the routes file.
      if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) dropFile();
      if (kinds != 0) events.push_back({kinds, std::nullopt});
      continue;
    }
    if (directory_wd_ >= 0 && event.wd == directory_wd_) {
      if (mask & IN_IGNORED) {
        directory_wd_ = -1;
        continue;
      }
      if (name != name_) continue;
      unsigned kinds = 0;
      if (mask & (IN_CREATE | IN_MOVED_TO)) {
        // Move the watch to the new file before anyone reads it, so that no
        // write after the read goes unnoticed.
        if (!WatchFile()) dropFile();
        kinds |= kCreate;
      }
      if (mask & (IN_DELETE | IN_MOVED_FROM)) {
        dropFile();
        kinds |= (mask & IN_DELETE) ? kRemove : kRename;
      }
      if (kinds != 0) events.push_back({kinds, std::nullopt});
    }
    // Anything else belongs to a watch that was already replaced.
  }
  return events;
}

}  // namespace kestle::provider::file
