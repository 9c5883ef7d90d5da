// The Windows side of the platform layer, on what differs from POSIX: UTF-16 at the system
// boundary, replacing a file that others hold, LockFileEx, the directory watch and the
// standard input's reader thread, the owner of a connection, the access list of a private
// directory. Built into the Windows unit tests only.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
// clang-format off
// Winsock first: windows.h would bring in the old winsock.h; sddl.h needs windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include "common/platform.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

using tarnwick::testing::TempDir;

// Guards the UTF-16 to UTF-8 conversion of values, the empty value, an unset variable and
// an unpaired surrogate (which is no text at all).
TEST(PlatformWindowsTest, EnvironmentIsReadAsUtf16) {
  struct Row {
    const wchar_t* value;  // nullptr: unset.
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {L"C:\\Users\\Zo\u00eb\\AppData\\Local", "C:\\Users\\Zo\xC3\xAB\\AppData\\Local"},
      {L"\u03a3\U0001F600", "\xCE\xA3\xF0\x9F\x98\x80"},
      {L"", ""},
      {nullptr, std::nullopt},
      {L"bad \xD800", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected.value_or("(none)"));
    SetEnvironmentVariableW(L"TARNWICK_WINDOWS_TEST_VAR", row.value);
    EXPECT_EQ(env("TARNWICK_WINDOWS_TEST_VAR"), row.expected);
  }
  SetEnvironmentVariableW(L"TARNWICK_WINDOWS_TEST_VAR", nullptr);
}

// A vault in a directory whose name is not ASCII: written, stamped, read back and named in
// UTF-8 in messages.
TEST(PlatformWindowsTest, PathsAreUtf8ForTheProgramAndUtf16ForTheSystem) {
  TempDir dir;
  const std::filesystem::path folder = dir.path() / path_from_utf8("Caf\xC3\xA9 \xCE\xA3");
  ASSERT_TRUE(platform::create_directories(folder).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / std::wstring(L"Caf\u00e9 \u03a3")));
  const std::filesystem::path vault = folder / "vault.json";
  ASSERT_TRUE(replace_file_durably(vault, "[1]").ok());
  EXPECT_EQ(read_file(vault).value(), "[1]");
  Result<std::string> missing = read_file(folder / "absent.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("Caf\xC3\xA9 \xCE\xA3"), std::string::npos)
      << missing.error().message;
}

// Windows refuses to rename over a file that is open, so a held OpenFile must not keep the
// vault open, and its stamp still tells versions apart.
TEST(PlatformWindowsTest, ReplaceWhileAVersionIsHeld) {
  TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  Result<FileStamp> first = replace_file_durably(vault, "old");
  ASSERT_TRUE(first.ok());
  Result<OpenFile> held = OpenFile::open(vault);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->stamp(), *first);
  EXPECT_EQ(held->read_all().value(), "old");
  EXPECT_EQ(held->read_bytes().value().view(), "old");
  Result<FileStamp> second = replace_file_durably(vault, "new text");
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_NE(*second, *first);
  EXPECT_EQ(stamp(vault).value(), *second);
  // The held version is gone: its contents are not handed out as if they were the new ones.
  EXPECT_FALSE(held->read_all().ok());
  EXPECT_FALSE(held->read_bytes().ok());
  EXPECT_EQ(read_file(vault).value(), "new text");
  // A reader that holds the file for a moment delays the rename instead of failing it.
  HANDLE reader = CreateFileW(vault.wstring().c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CloseHandle(reader);
  });
  Result<FileStamp> third = replace_file_durably(vault, "third");
  closer.join();
  ASSERT_TRUE(third.ok()) << third.error().message;
  EXPECT_EQ(read_file(vault).value(), "third");
  remove_stale_temporaries(vault);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().wstring().find(L".tmp-"), std::wstring::npos);
  }
}

TEST(PlatformWindowsTest, StaleTemporariesAreRemoved) {
  TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  tarnwick::testing::write_file(dir / "vault.json.tmp-0123456789abcdef", "torn");
  tarnwick::testing::write_file(dir / "other.json.tmp-0123456789abcdef", "not ours");
  remove_stale_temporaries(vault);
  EXPECT_FALSE(platform::exists(dir / "vault.json.tmp-0123456789abcdef"));
  EXPECT_TRUE(platform::exists(dir / "other.json.tmp-0123456789abcdef"));
}

// LockFileEx excludes a second handle in the same process, times out with the text, and is
// free again once the holder goes.
TEST(PlatformWindowsTest, LockExcludesAndTimesOut) {
  TempDir dir;
  const std::filesystem::path lock_path = dir / "vault.json.lock";
  std::optional<FileLock> held;
  {
    Result<FileLock> first = FileLock::acquire(lock_path);
    ASSERT_TRUE(first.ok()) << first.error().message;
    held.emplace(std::move(first.value()));
  }
  const auto start = std::chrono::steady_clock::now();
  Result<FileLock> second = FileLock::acquire(lock_path, std::chrono::milliseconds(200));
  ASSERT_FALSE(second.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(second.error().kind, ErrorKind::kExhausted);
  EXPECT_EQ(second.error().message, lock_path.string() + ": " + std::string(kLockedByAnother));
  held.reset();
  EXPECT_TRUE(FileLock::acquire(lock_path, std::chrono::milliseconds(200)).ok());
}

// Guards the torn-line rule: what follows the last line feed is cut before the append.
TEST(PlatformWindowsTest, AppendCutsATornLine) {
  struct Row {
    std::string before;
    std::string expected;
  };
  const Row rows[] = {
      {"", "{\"n\":2}\n"},
      {"{\"n\":1}\n", "{\"n\":1}\n{\"n\":2}\n"},
      {"{\"n\":1}\n{\"n\":", "{\"n\":1}\n{\"n\":2}\n"},
      {"torn", "{\"n\":2}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.before);
    TempDir dir;
    const std::filesystem::path journal = dir / "journal.jsonl";
    if (!row.before.empty()) tarnwick::testing::write_file(journal, row.before);
    ASSERT_TRUE(append_durably(journal, "{\"n\":2}\n").ok());
    EXPECT_EQ(tarnwick::testing::read_file(journal), row.expected);
  }
}

// The watch's descriptor is an event for wait_ready; a replace of the watched name is seen,
// a write to another name is not.
TEST(PlatformWindowsTest, WatchSeesTheFileReplaced) {
  TempDir dir;
  Result<FileWatch> watch = FileWatch::watch(dir.path(), "vault.json");
  ASSERT_TRUE(watch.ok()) << watch.error().message;
  // The changes of one replace may come in several reads: true once one was about the
  // file, false when a second passes without that.
  auto wait_and_drain = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      std::array<Waited, 1> waited{Waited{.fd = watch->descriptor()}};
      EXPECT_TRUE(wait_ready(waited, std::chrono::milliseconds(100)).ok());
      if (waited[0].ready && watch->drain()) return true;
    }
    return false;
  };
  tarnwick::testing::write_file(dir / "other.txt", "x");
  EXPECT_FALSE(wait_and_drain());
  ASSERT_TRUE(replace_file_durably(dir / "vault.json", "[]").ok());
  EXPECT_TRUE(wait_and_drain());
}

// The owner of a connection's other end is found in the connection table: a connection made
// by this very process is its own user's; a socket that is not connected has no owner. Wine's
// table names no process (pid 0): there the owner cannot be established, and that is an
// error, never a yes.
TEST(PlatformWindowsTest, PeerOfOwnConnectionIsThisUser) {
  const bool under_wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  WSADATA data{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  SOCKET accepted = accept(listener, nullptr, nullptr);
  ASSERT_NE(accepted, INVALID_SOCKET);
  Result<bool> same = peer_is_current_user(accepted);
  if (under_wine) {
    EXPECT_FALSE(same.ok());
  } else {
    ASSERT_TRUE(same.ok()) << same.error().message;
    EXPECT_TRUE(*same);
  }
  SOCKET loose = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_FALSE(peer_is_current_user(loose).ok());
  for (SOCKET s : {loose, accepted, client, listener}) closesocket(s);
  WSACleanup();
}

// A data directory found in the shared temporary directory is the user's only when no other
// account may add to it, delete it or change its rules, as POSIX asks of the mode. Wine keeps
// of an access list only what a Unix mode holds (the owner's rights and everyone's), so the
// rows that need more are left out there.
TEST(PlatformWindowsTest, PrivateDirectoryRefusesOthersWriting) {
  const bool under_wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  TempDir base;
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  CloseHandle(token);
  wchar_t* text = nullptr;
  ASSERT_TRUE(
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
  const std::wstring user = text;
  LocalFree(text);
  struct Row {
    const char* name;
    std::wstring rules;  // After the user's own full control.
    bool allowed;
    bool kept_by_wine;
  };
  const Row rows[] = {
      {"own", L"", true, true},
      {"system and administrators", L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, true},
      {"others may read", L"(A;OICI;FR;;;WD)", true, true},
      {"only what is made inside", L"(A;OICIIO;FA;;;WD)", true, false},
      {"everyone may add files", L"(A;;0x100002;;;WD)", false, true},
      {"users may delete what it holds", L"(A;;0x100040;;;BU)", false, false},
      {"everyone full control", L"(A;OICI;FA;;;WD)", false, true},
  };
  for (const Row& row : rows) {
    if (under_wine && !row.kept_by_wine) continue;
    SCOPED_TRACE(row.name);
    const std::filesystem::path dir = base / row.name;
    ASSERT_TRUE(CreateDirectoryW(dir.wstring().c_str(), nullptr));
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + user + L")" + row.rules;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    std::wstring path = dir.wstring();
    ASSERT_EQ(SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(descriptor);
    Result<void> checked = ensure_private_directory(dir);
    EXPECT_EQ(checked.ok(), row.allowed) << (checked.ok() ? "" : checked.error().message);
    if (!row.allowed && !checked.ok()) {
      EXPECT_NE(checked.error().message.find("may be changed by another user (S-1-"),
                std::string::npos)
          << checked.error().message;
    }
  }
}

TEST(PlatformWindowsTest, RandomBytesVary) {
  std::array<std::byte, 32> a{};
  std::array<std::byte, 32> b{};
  ASSERT_TRUE(random_bytes(a).ok());
  ASSERT_TRUE(random_bytes(b).ok());
  EXPECT_NE(a, b);
}

TEST(PlatformWindowsTest, ClockIsUtc) {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  const std::string text = utc_now_rfc3339();
  EXPECT_EQ(text.substr(0, 4), std::to_string(now.wYear)) << text;
  EXPECT_EQ(text.substr(text.size() - 6), "+00:00");
}

}  // namespace
}  // namespace tarnwick::platform
