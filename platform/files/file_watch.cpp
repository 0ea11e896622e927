// Linux backend of file_watch.h.
#include "platform/files/file_watch.h"

#include <sys/inotify.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/async/as_result.h"
#include "core/files/unique_fd.h"

namespace larkspool::platform {

namespace {

constexpr std::uint32_t written = IN_CLOSE_WRITE | IN_MOVED_TO;
constexpr std::uint32_t folder_gone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

}  // namespace

core::Result<FileWatch> FileWatch::open(const asio::any_io_executor& executor, const std::filesystem::path& file) {
  core::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return core::fail_errno(core::Errc::unavailable, "inotify_init1");
  auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  if (::inotify_add_watch(fd.get(), folder.c_str(), written | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0)
    return core::fail_errno(core::Errc::unavailable, "inotify_add_watch " + folder.string());
  return FileWatch(asio::posix::stream_descriptor(executor, fd.release()), file.filename().string());
}

asio::awaitable<core::Result<void>> FileWatch::changed() {
  // Room for many events at once; a record is a header and its name, aligned as the header is.
  alignas(inotify_event) std::array<char, 16 * (sizeof(inotify_event) + NAME_MAX + 1)> buffer;
  for (;;) {
    auto [ec, n] = co_await descriptor_.async_read_some(asio::buffer(buffer), core::as_result);
    if (ec)
      co_return core::fail(ec == asio::error::operation_aborted ? core::Errc::cancelled : core::Errc::io,
                           "inotify: " + ec.message());
    bool hit = false;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
      // Read field by field: a coroutine frame cannot hold the record's flexible name.
      std::uint32_t mask = 0, length = 0;
      std::memcpy(&mask, buffer.data() + at + offsetof(inotify_event, mask), sizeof mask);
      std::memcpy(&length, buffer.data() + at + offsetof(inotify_event, len), sizeof length);
      const char* name = buffer.data() + at + sizeof(inotify_event);
      if ((mask & folder_gone) != 0) co_return core::fail(core::Errc::not_found, "the watched folder went");
      if ((mask & written) != 0 && length > 0 && name_ == name) hit = true;
      if ((mask & IN_Q_OVERFLOW) != 0) hit = true;  // events were lost: the file may have changed
      at += sizeof(inotify_event) + length;
    }
    if (hit) co_return core::Result<void>{};
  }
}

}  // namespace larkspool::platform
