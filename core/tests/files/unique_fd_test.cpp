// The descriptor owner closes what it holds exactly once, whatever way it is handed on.
#include "core/files/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <type_traits>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

static_assert(!std::is_copy_constructible_v<UniqueFd> && !std::is_copy_assignable_v<UniqueFd>);
static_assert(std::is_nothrow_move_constructible_v<UniqueFd> && std::is_nothrow_move_assignable_v<UniqueFd>);

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  return {ends[0], ends[1]};
}

// Each case hands the read end of a fresh pipe through the owner; afterwards the read end is open
// exactly when the case says so, and the write end (never owned) shows it was closed only once:
// a second close would have hit -1 or the write end, not the read end we check.
struct Case {
  const char* name;
  std::function<void(int fd)> use;
  bool still_open;
};

TEST(UniqueFdTest, ClosesOnceAcrossMovesReleaseAndReset) {
  int released = -1;
  const Case cases[] = {
      {"leaving scope closes", [](int fd) { UniqueFd owner(fd); }, false},
      {"moved-to owner closes, the moved-from does nothing",
       [](int fd) {
         UniqueFd first(fd);
         UniqueFd second(std::move(first));
         EXPECT_FALSE(first);
         EXPECT_EQ(second.get(), fd);
       },
       false},
      {"move assignment closes what the target held before",
       [](int fd) {
         auto other = make_pipe();
         UniqueFd target(other.read);
         ::close(other.write);
         target = UniqueFd(fd);
         EXPECT_FALSE(is_open(other.read));
         EXPECT_EQ(target.get(), fd);
       },
       false},
      {"self move keeps the descriptor",
       [](int fd) {
         UniqueFd owner(fd);
         auto& same = owner;
         owner = std::move(same);
         EXPECT_EQ(owner.get(), fd);
         EXPECT_TRUE(is_open(fd));
       },
       false},
      {"release hands it on open",
       [&released](int fd) {
         UniqueFd owner(fd);
         released = owner.release();
         EXPECT_FALSE(owner);
       },
       true},
      {"reset closes at once",
       [](int fd) {
         UniqueFd owner(fd);
         owner.reset();
         EXPECT_FALSE(is_open(fd));
         EXPECT_FALSE(owner);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ends = make_pipe();
    ASSERT_GE(ends.read, 0);
    c.use(ends.read);
    EXPECT_EQ(is_open(ends.read), c.still_open);
    EXPECT_TRUE(is_open(ends.write));
    if (c.still_open) ::close(ends.read);
    ::close(ends.write);
  }
  EXPECT_GE(released, 0);
}

TEST(UniqueFdTest, AnEmptyOwnerClosesNothing) {
  auto ends = make_pipe();
  ASSERT_GE(ends.read, 0);
  {
    UniqueFd empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), -1);
    UniqueFd moved(std::move(empty));
  }
  EXPECT_TRUE(is_open(ends.read));
  EXPECT_TRUE(is_open(ends.write));
  ::close(ends.read);
  ::close(ends.write);
}

}  // namespace
}  // namespace larkspool::core
