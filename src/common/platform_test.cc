#include "common/platform.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

using tarnwick::testing::TempDir;

// Guards the fraction rule: none, 3, 6 or 9 digits, and the "+00:00" offset.
TEST(PlatformTest, FormatRfc3339) {
  struct Row {
    std::int64_t nanos;
    std::string expected;
  };
  // The rows walk the fraction rule by its remainder: 120'000'000 ns divides by a million and
  // gives ".120", 1'000 ns gives ".000001", and 123'456'700 ns divides by neither, so it keeps
  // nine digits with their trailing zeros. The row for 2000 holds a leap day in a century year,
  // and the negative one must round down into 1969 rather than towards zero.
  const Row rows[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'793'836'800'000'000'000, "2026-11-05T00:00:00+00:00"},
      {1'793'836'800'120'000'000, "2026-11-05T00:00:00.120+00:00"},
      {1'793'836'800'000'001'000, "2026-11-05T00:00:00.000001+00:00"},
      {1'793'836'800'123'456'700, "2026-11-05T00:00:00.123456700+00:00"},
      {1'793'836'800'000'000'001, "2026-11-05T00:00:00.000000001+00:00"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00+00:00"},
      {4'102'444'799'999'000'000, "2099-12-31T23:59:59.999+00:00"},
      {-1'000'000, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const Row& row : rows) {
    // EXPECT_EQ lets the loop go on after a failure, so the trace tells which row failed.
    SCOPED_TRACE(row.nanos);
    EXPECT_EQ(format_rfc3339(row.nanos), row.expected);
  }
}

TEST(PlatformTest, ClockTextsHaveTheirShapes) {
  // The time of the run is unknown, so the shape alone is checked. The fraction is optional
  // because a reading on a whole second has none.
  std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  EXPECT_TRUE(std::regex_match(utc_now_rfc3339(), rfc3339)) << utc_now_rfc3339();
  // This form has nine fraction digits even on a whole second, so names made from it have equal
  // length and sort by time.
  std::regex file_name(R"(\d{8}T\d{6}\.\d{9}Z)");
  EXPECT_TRUE(std::regex_match(utc_now_for_file_name(), file_name)) << utc_now_for_file_name();
}

TEST(PlatformTest, EnvRefusesInvalidUtf8) {
  setenv("TARNWICK_PLATFORM_TEST_VAR", "ok \xC3\xA9", 1);
  EXPECT_EQ(env("TARNWICK_PLATFORM_TEST_VAR"), "ok \xC3\xA9");
  // A variable set to nothing is a value, not an absence: it must give an empty string, where the
  // unset one at the end gives nullopt.
  setenv("TARNWICK_PLATFORM_TEST_VAR", "", 1);
  EXPECT_EQ(env("TARNWICK_PLATFORM_TEST_VAR"), "");
  // The byte 0xFF occurs nowhere in UTF-8. The caller gets the same nullopt as for an unset
  // variable and cannot tell the two apart.
  setenv("TARNWICK_PLATFORM_TEST_VAR", "bad \xFF", 1);
  EXPECT_EQ(env("TARNWICK_PLATFORM_TEST_VAR"), std::nullopt);
  unsetenv("TARNWICK_PLATFORM_TEST_VAR");
  EXPECT_EQ(env("TARNWICK_PLATFORM_TEST_VAR"), std::nullopt);
}

TEST(PlatformTest, ReplaceFileDurablyKeepsModeAndLeavesNoTemporary) {
  TempDir dir;
  std::filesystem::path target = dir / "vault.json";
  auto first = replace_file_durably(target, "first");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(read_file(target).value(), "first");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // Private, whatever the umask.
  // The stamp returned by the replacement must match the one read back by path, or a caller would
  // take its own save for somebody else's change.
  EXPECT_EQ(stamp(target).value(), first.value());

  // 0640 differs from the 0600 given to a new file, so the next replacement passes only if it
  // carries the old file's mode over.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  std::string big(300'000, 'x');
  auto second = replace_file_durably(target, big);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(read_file(target).value(), big);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // The owner's choice is kept.
  EXPECT_NE(first.value(), second.value());
  EXPECT_EQ(stamp(target).value(), second.value());

  // A temporary left behind would lie beside the target and raise the count to 2.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(PlatformTest, ReplaceFileDurablyFailsWithoutTouchingTarget) {
  TempDir dir;
  // The parent directory does not exist, so there is nowhere to create the new file and the call
  // must fail before any rename.
  auto result = replace_file_durably(dir / "missing" / "vault.json", "x");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("No such file or directory"), std::string::npos)
      << result.error().message;
}

TEST(PlatformTest, RemoveStaleTemporariesTouchesOnlyOurs) {
  TempDir dir;
  std::filesystem::path target = dir / "vault.json";
  tarnwick::testing::write_file(target, "[]");
  // Only this name starts with the whole prefix "vault.json.tmp-". The refused copy shares just
  // "vault.json.", and the last file has the infix but belongs to another target, so a looser
  // match would delete one of them.
  tarnwick::testing::write_file(dir / "vault.json.tmp-0123abcd", "torn");
  tarnwick::testing::write_file(dir / "vault.json.refused-20261220T000000.000000000Z", "keep");
  tarnwick::testing::write_file(dir / "other.json.tmp-1", "keep");
  remove_stale_temporaries(target);
  EXPECT_TRUE(platform::exists(target));
  EXPECT_FALSE(platform::exists(dir / "vault.json.tmp-0123abcd"));
  EXPECT_TRUE(platform::exists(dir / "vault.json.refused-20261220T000000.000000000Z"));
  EXPECT_TRUE(platform::exists(dir / "other.json.tmp-1"));
}

TEST(PlatformTest, FilesAndStamps) {
  TempDir dir;
  EXPECT_FALSE(platform::exists(dir / "none"));
  // A missing file is a successful answer holding no stamp, while read_file below treats the same
  // path as an error.
  EXPECT_EQ(stamp(dir / "none").value(), std::nullopt);
  auto missing = read_file(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);

  ASSERT_TRUE(platform::create_directories(dir / "a" / "b").ok());
  EXPECT_TRUE(platform::exists(dir / "a" / "b"));
  tarnwick::testing::write_file(dir / "a" / "f", "hello");
  auto stamped = stamp(dir / "a" / "f").value();
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(stamped->size, 5u);
  ASSERT_TRUE(rename_file(dir / "a" / "f", dir / "a" / "g").ok());
  EXPECT_EQ(read_file(dir / "a" / "g").value(), "hello");
  // A rename moves the name and not the file, so the inode must stay the same.
  EXPECT_EQ(stamp(dir / "a" / "g").value()->inode, stamped->inode);
}

// Guards the pairing of a stamp with the contents read through the same open
// file.
TEST(PlatformTest, OpenFileKeepsItsVersion) {
  TempDir dir;
  std::filesystem::path target = dir / "vault.json";
  auto first = replace_file_durably(target, "old contents");
  ASSERT_TRUE(first.ok());
  auto opened = OpenFile::open(target);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->stamp(), first.value());
  // The replacement puts a new file under the name. The old one has lost its name but lives on for
  // as long as it is held open.
  auto second = replace_file_durably(target, "new");
  ASSERT_TRUE(second.ok());
  // The held file is still the old version, and its identity was not given to
  // the new one.
  EXPECT_EQ(opened->read_all().value(), "old contents");
  // The second read must start at the beginning again: a read that went on from where the first
  // one stopped would return nothing.
  EXPECT_EQ(opened->read_all().value(), "old contents");
  // The system cannot give an inode number to a new file while the old file is still open, which
  // is what makes this comparison reliable.
  EXPECT_NE(opened->stamp().inode, second->inode);
  EXPECT_NE(stamp(target).value(), opened->stamp());
  EXPECT_FALSE(OpenFile::open(dir / "missing").ok());
}

// Guards the save from pieces: ranges of a held file copied among bytes in memory, across
// the copy buffer's size, also when the held file was replaced by a rename meanwhile; and
// a held file written over in place refuses the copy (kConflict), leaving the target as it
// was and no temporary file.
TEST(PlatformTest, ReplaceFileDurablyCopiesRangesOfAHeldFile) {
  TempDir dir;
  const std::filesystem::path source = dir / "vault.json";
  std::string old_text = "0123456789";
  for (int i = 0; old_text.size() < 3'000'000; ++i) old_text += std::to_string(i) + ",";
  ASSERT_TRUE(replace_file_durably(source, old_text).ok());
  auto held = OpenFile::open(source);
  ASSERT_TRUE(held.ok()) << held.error().message;
  ASSERT_TRUE(replace_file_durably(source, "replaced").ok());
  const FilePiece pieces[] = {
      {.bytes = "A"},
      {.from = &*held, .offset = 2, .size = 3},
      {.bytes = std::string_view("B")},
      {.from = &*held, .offset = 7, .size = old_text.size() - 7},
      {.from = &*held, .offset = 0, .size = 0},
  };
  const std::filesystem::path target = dir / "copy.json";
  auto written = replace_file_durably(target, pieces);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(read_file(target).value(), "A234B" + old_text.substr(7));
  EXPECT_EQ(stamp(target).value(), written.value());

  struct Row {
    const char* name;
    std::string text;  // Written over the held file in place.
  };
  const Row rows[] = {
      {"shorter", "short"},
      {"as long, written later", std::string(old_text.size(), 'z')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(replace_file_durably(source, old_text).ok());
    auto reopened = OpenFile::open(source);
    ASSERT_TRUE(reopened.ok());
    {
      const int fd = ::open(source.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, row.text.data(), row.text.size()), static_cast<ssize_t>(row.text.size()));
      // A later time than the stamp's, however coarse the clock.
      const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                        {.tv_sec = 2'000'000'000, .tv_nsec = 0}};
      ASSERT_EQ(futimens(fd, times), 0);
      close(fd);
    }
    const FilePiece copy[] = {{.from = &*reopened, .offset = 0, .size = old_text.size()}};
    auto refused = replace_file_durably(target, copy);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::kConflict) << refused.error().message;
    EXPECT_EQ(read_file(target).value(), "A234B" + old_text.substr(7));
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, 2);  // The source and the target.
  }
}

TEST(PlatformTest, FileLockExcludesASecondDescriptorInTheSameProcess) {
  TempDir dir;
  auto first = FileLock::acquire(dir / "vault.json.lock");
  ASSERT_TRUE(first.ok()) << first.error().message;
  // A second lock blocks until the first is released; check from another
  // thread.
  std::atomic<bool> second_held{false};
  // The thread captures locals by reference, so it must be joined before they go out of scope. Its
  // own lock is released when the lambda returns.
  std::thread other([&] {
    auto second = FileLock::acquire(dir / "vault.json.lock");
    second_held = second.ok();
  });
  // Gives the other thread time to reach its wait. If it starts late the check below still holds,
  // so a slow machine does not fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_held.load());
  { FileLock released = std::move(first.value()); }
  // The block above moved the lock into a local that died at once, which released it, so the
  // waiter can now finish.
  other.join();
  EXPECT_TRUE(second_held.load());
}

// Guards the time-out: a holder that never lets go makes acquire fail with a
// text, instead of hanging every later save.
TEST(PlatformTest, FileLockTimesOutWithTheHoldersText) {
  TempDir dir;
  const std::filesystem::path lock = dir / "vault.json.lock";
  auto held = FileLock::acquire(lock);
  ASSERT_TRUE(held.ok());
  // The holder is this same thread, so without the time-out the call could never return.
  auto waited = FileLock::acquire(lock, std::chrono::milliseconds(30));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message, lock.string() + ": vault is locked by another process");
  // A time-out has the same kind as running out of memory or file handles, not that of a plain
  // system error.
  EXPECT_EQ(waited.error().kind, ErrorKind::kExhausted);
}

// Guards the files this program creates: private whatever the umask, and never
// made or opened through a link that someone planted.
TEST(PlatformTest, LockAndDirectoriesArePrivateAndLinksAreRefused) {
  TempDir dir;
  // With a umask of 0 the system takes no permission bits away, so the private modes checked below
  // must come from the calls themselves.
  const mode_t old_umask = umask(0);
  auto lock = FileLock::acquire(dir / "a.lock");
  ASSERT_TRUE(platform::create_directories(dir / "made" / "inner").ok());
  umask(old_umask);
  ASSERT_TRUE(lock.ok());
  struct stat st {};
  ASSERT_EQ(stat((dir / "a.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The directory made on the way is checked too, since a private inner one under an open parent
  // would not be enough.
  for (const char* made : {"made", "made/inner"}) {
    ASSERT_EQ(stat((dir / made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }

  // A lock file an earlier version left open to all is closed to others.
  tarnwick::testing::write_file(dir / "old.lock", "");
  // Set by chmod, so that the starting mode does not depend on the umask.
  ASSERT_EQ(chmod((dir / "old.lock").c_str(), 0644), 0);
  ASSERT_TRUE(FileLock::acquire(dir / "old.lock").ok());
  ASSERT_EQ(stat((dir / "old.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The link points at a name that does not exist. An open that followed it would create that
  // file, which the last check of this test would notice.
  std::filesystem::create_symlink(dir / "chosen-by-another", dir / "b.lock");
  auto through_link = FileLock::acquire(dir / "b.lock");
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error().message,
            (dir / "b.lock").string() + ": Too many levels of symbolic links");
  EXPECT_FALSE(platform::exists(dir / "chosen-by-another"));
}

// Guards the data directory inside a shared one: only a real directory of the
// user's own that nobody else may change is accepted.
TEST(PlatformTest, EnsurePrivateDirectoryRefusesWhatOthersCouldChange) {
  TempDir dir;
  ASSERT_TRUE(ensure_private_directory(dir / "fresh").ok());
  struct stat st {};
  // lstat looks at the entry itself, so a link to a private directory could not pass for one.
  ASSERT_EQ(lstat((dir / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A second call must accept the directory that the first one made, as happens on each later
  // start.
  EXPECT_TRUE(ensure_private_directory(dir / "fresh").ok());

  std::filesystem::create_directory(dir / "open");
  ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
  // The link leads to the directory just accepted, so being a link is the sole ground for refusing
  // it.
  std::filesystem::create_directory_symlink(dir / "fresh", dir / "link");
  tarnwick::testing::write_file(dir / "file", "x");
  const std::string tail =
      "; refusing to keep the vault in a shared directory that others can change (set HOME to "
      "keep it in your own)";
  struct Case {
    const char* name;
    std::string why;
  };
  for (const Case& c : std::vector<Case>{{"open", "is writable by group or others"},
                                         {"link", "is a symbolic link"},
                                         {"file", "is not a directory"}}) {
    auto refused = ensure_private_directory(dir / c.name);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message, (dir / c.name).string() + ": " + c.why + tail);
  }
  if (geteuid() == 0) {
    // Only root can make a directory that belongs to someone else.
    std::filesystem::create_directory(dir / "theirs");
    ASSERT_EQ(chown((dir / "theirs").c_str(), 65534, 65534), 0);
    // With mode 0700 nothing but the owner is left to object to.
    ASSERT_EQ(chmod((dir / "theirs").c_str(), 0700), 0);
    auto refused = ensure_private_directory(dir / "theirs");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              (dir / "theirs").string() + ": is owned by another user (uid 65534)" + tail);
  }
}

// Guards writes through a link: the final target is what gets replaced, so the
// link stays a link.
TEST(PlatformTest, ResolveLinkFollowsRelativeAndChainedLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "dotfiles");
  tarnwick::testing::write_file(dir / "dotfiles" / "vault.json", "[]");
  // A relative target counts from the directory holding the link, not from the working directory
  // of the process.
  std::filesystem::create_symlink("dotfiles/vault.json", dir / "first");
  std::filesystem::create_symlink(dir / "first", dir / "second");
  std::filesystem::create_symlink("missing.json", dir / "dangling");
  std::filesystem::create_symlink("loop", dir / "loop");
  // Two steps: "second" leads to "first" by an absolute path, and "first" to dotfiles/vault.json
  // by a relative one.
  EXPECT_EQ(resolve_link(dir / "second").value(), dir / "dotfiles" / "vault.json");
  EXPECT_EQ(resolve_link(dir / "dotfiles" / "vault.json").value(), dir / "dotfiles" / "vault.json");
  // A dangling link resolves to the name it points at, so that a write can create that file and
  // leave the link in place.
  EXPECT_EQ(resolve_link(dir / "dangling").value(), dir / "missing.json");
  EXPECT_EQ(resolve_link(dir / "none").value(), dir / "none");
  // The link names itself, so following it must end in an error instead of going on forever.
  EXPECT_FALSE(resolve_link(dir / "loop").ok());
}

// Guards what the watch reports: the file replaced by rename, written in place or removed
// is a change; another name in the directory is not; nothing waits once drained.
TEST(PlatformTest, FileWatchReportsChangesToItsFileOnly) {
  TempDir dir;
  Result<FileWatch> watch = FileWatch::watch(dir.path(), "vault.json");
  ASSERT_TRUE(watch.ok()) << watch.error().message;
  // Polls with a zero time-out and consumes nothing, so asking twice without a drain gives the
  // same answer.
  auto waiting = [&watch] {
    std::array<Waited, 1> waited{Waited{.fd = watch->descriptor()}};
    EXPECT_TRUE(wait_ready(waited, std::chrono::milliseconds(0)).ok());
    return waited[0].ready;
  };
  EXPECT_FALSE(waiting());
  EXPECT_FALSE(watch->drain());

  // The whole directory is watched, so another file does wake the descriptor. It is drain that
  // compares names, and it must also use up the event, or the wait would keep returning at once.
  tarnwick::testing::write_file(dir / "other.json", "[]");
  EXPECT_TRUE(waiting());
  EXPECT_FALSE(watch->drain());
  EXPECT_FALSE(waiting());

  // Replacing the file makes several events in the directory, for the temporary and for the
  // rename. One drain must take them all.
  ASSERT_TRUE(replace_file_durably(dir / "vault.json", "[]").ok());
  EXPECT_TRUE(waiting());
  EXPECT_TRUE(watch->drain());
  EXPECT_FALSE(waiting());

  tarnwick::testing::write_file(dir / "vault.json", "[1]");
  EXPECT_TRUE(watch->drain());
  remove_file(dir / "vault.json");
  EXPECT_TRUE(watch->drain());
  // The removal was already reported by the drain before, so a change is told once.
  EXPECT_FALSE(watch->drain());

  EXPECT_FALSE(FileWatch::watch(dir / "missing", "vault.json").ok());
}

// Guards the wait on several descriptors: a full pipe is not writable, its other end then
// readable, and the time-out ends a wait on nothing ready.
TEST(PlatformTest, WaitReadyMarksTheReadyDescriptors) {
  std::array<int, 2> pipe_ends{};
  ASSERT_EQ(::pipe(pipe_ends.data()), 0);
  std::array<Waited, 2> waited{Waited{.fd = pipe_ends[0]},
                               Waited{.fd = pipe_ends[1], .for_write = true}};
  ASSERT_TRUE(wait_ready(waited, std::chrono::milliseconds(0)).ok());
  EXPECT_FALSE(waited[0].ready);
  EXPECT_TRUE(waited[1].ready);
  // Fill the pipe without blocking.
  ASSERT_EQ(::fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
  std::string block(4096, 'x');
  // Ends when the full pipe refuses a block. Without O_NONBLOCK that write would hang, as nobody
  // reads the other end.
  while (::write(pipe_ends[1], block.data(), block.size()) > 0) {
  }
  // The same entries are used again, and the write end still says ready from the first wait, so
  // wait_ready must clear old marks.
  ASSERT_TRUE(wait_ready(waited, std::chrono::milliseconds(10)).ok());
  EXPECT_TRUE(waited[0].ready);
  EXPECT_FALSE(waited[1].ready);
  std::array<Waited, 1> writer{Waited{.fd = pipe_ends[1], .for_write = true}};
  // Alone, the full write end never becomes ready. Running out of time is still a success, seen
  // only in the unset mark.
  ASSERT_TRUE(wait_ready(writer, std::chrono::milliseconds(10)).ok());
  EXPECT_FALSE(writer[0].ready);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(PlatformTest, RandomBytesFillTheBuffer) {
  std::array<std::byte, 64> a{}, b{};
  ASSERT_TRUE(random_bytes(a).ok());
  ASSERT_TRUE(random_bytes(b).ok());
  // Both buffers start as zeros, so a call that wrote nothing would leave them equal. For 64
  // random bytes a chance match is negligible.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarnwick::platform
