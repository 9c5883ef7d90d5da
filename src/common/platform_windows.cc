// The Windows implementation of the platform interface. The system is spoken to in UTF-16
// (the W functions); the rest of the program sees UTF-8. Handles travel in the interface's
// `int` descriptors: Windows keeps handle values within 32 bits so that they can be shared
// with 32-bit processes, and HandleToLong/LongToHandle are the documented conversions.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// clang-format off
// Winsock first: windows.h would bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <windows.h>

#include "common/platform.h"
#include "common/platform_internal.h"
#include "common/utf8.h"

namespace tarnwick::platform {

namespace internal {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

// UTF-16 to UTF-8, an unpaired surrogate becoming U+FFFD.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

// The system's text for an error code, in English where the system has it, without the
// trailing period and line break that FormatMessage adds.
std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD length = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0) {
    length =
        FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string text;
  if (length != 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

bool is_exhausted_code(DWORD code) {
  switch (code) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
      return true;
    default:
      return false;
  }
}

}  // namespace internal

namespace {

using internal::is_exhausted_code;
using internal::narrow;
using internal::system_text;
using internal::widen;

// UTF-16 to UTF-8; nothing for text with an unpaired surrogate.
std::optional<std::string> narrow_strictly(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr,
                                         0, nullptr, nullptr);
  if (length == 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), length, nullptr,
                      nullptr);
  return out;
}

// The path as the system takes it. The program builds paths from UTF-8 (path_from_utf8) or
// from the system's own UTF-16, so wstring() is the path exactly.
std::wstring wide(const std::filesystem::path& path) {
  return path.wstring();
}

// The path's text in messages, UTF-8.
std::string text_of(const std::filesystem::path& path) {
  return narrow(path.native());
}

Error system_error(DWORD code) {
  return Error{system_text(code),
               is_exhausted_code(code) ? ErrorKind::kExhausted : ErrorKind::kSystem};
}

Error path_error(const std::filesystem::path& path, DWORD code) {
  Error error = system_error(code);
  error.message = text_of(path) + ": " + error.message;
  return error;
}

HANDLE handle_of(int fd) {
  return LongToHandle(fd);
}

int fd_of(HANDLE handle) {
  return HandleToLong(handle);
}

// Every file this program opens lets others read, write, rename and delete it meanwhile:
// the vault is replaced by a rename while other processes hold it open, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

constexpr std::int64_t kUnixEpochIn100ns = 116'444'736'000'000'000LL;  // Since 1601.

std::int64_t unix_nanoseconds_of(FILETIME time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return (static_cast<std::int64_t>(value.QuadPart) - kUnixEpochIn100ns) * 100;
}

Result<FileStamp> stamp_of(HANDLE file, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return path_error(path, GetLastError());
  FileStamp stamp;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.mtime_ns = unix_nanoseconds_of(info.ftLastWriteTime);
  return stamp;
}

// Writes all of `bytes` at the handle's position, in pieces a DWORD can count.
DWORD write_fully(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD piece =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::size_t{1} << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), piece, &written, nullptr)) return GetLastError();
    bytes.remove_prefix(written);
  }
  return ERROR_SUCCESS;
}

// Reads `size` bytes at `offset` without moving the handle's position.
DWORD read_handle_at(HANDLE handle, std::uint64_t offset, char* data, DWORD size, DWORD& read) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  read = 0;
  if (!ReadFile(handle, data, size, &read, &at)) {
    const DWORD code = GetLastError();
    return code == ERROR_HANDLE_EOF ? ERROR_SUCCESS : code;
  }
  return ERROR_SUCCESS;
}

Result<std::string> read_from_start(HANDLE handle, const std::filesystem::path& path) {
  LARGE_INTEGER size{};
  std::string contents;
  std::size_t capacity = 65536;
  if (GetFileSizeEx(handle, &size) && size.QuadPart > 0) {
    capacity = static_cast<std::size_t>(size.QuadPart) + 1;
  }
  contents.resize(capacity);
  std::size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) contents.resize(contents.size() * 2);
    const DWORD piece =
        static_cast<DWORD>(std::min<std::size_t>(contents.size() - filled, std::size_t{1} << 30));
    DWORD read = 0;
    const DWORD code = read_handle_at(handle, filled, contents.data() + filled, piece, read);
    if (code != ERROR_SUCCESS) return path_error(path, code);
    if (read == 0) break;
    filled += read;
  }
  contents.resize(filled);
  return contents;
}

HANDLE open_for_reading(const std::filesystem::path& path) {
  return CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Renames `from` over `to`. While another process reads `to` (or a virus scanner looks at
// it) Windows refuses the rename; such a reader is done within milliseconds, so the rename
// is tried again for up to a second before the refusal is reported.
DWORD replace_by_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  DWORD code = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return ERROR_SUCCESS;
    }
    code = GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return code;
    Sleep(20);
  }
  return code;
}

bool is_missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

constexpr std::wstring_view kTemporaryInfix = L".tmp-";

std::wstring temporary_suffix() {
  unsigned char raw[8];
  std::wstring hex;
  if (random_bytes(std::as_writable_bytes(std::span(raw))).ok()) {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    for (unsigned char b : raw) {
      hex.push_back(kDigits[b >> 4]);
      hex.push_back(kDigits[b & 0xF]);
    }
    return hex;
  }
  // Without a random source a process-unique name still works thanks to CREATE_NEW.
  static std::atomic<unsigned> counter{0};
  return std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(static_cast<unsigned long long>(now_unix_nanoseconds())) + L"-" +
         std::to_wstring(counter.fetch_add(1));
}

// A new file that nobody else has open, for writing (and renaming: DELETE).
HANDLE create_new(const std::filesystem::path& path) {
  return CreateFileW(wide(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The SID of the user a process runs as, as SDDL text ("S-1-5-21-...").
std::optional<std::wstring> user_sid_of(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::optional<std::wstring> sid;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      sid = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return sid;
}

// The SID of the user this process runs as.
std::optional<std::wstring> current_user_sid() {
  return user_sid_of(GetCurrentProcess());
}

// A SID as SDDL text; empty when it cannot be converted.
std::wstring sid_text(PSID sid) {
  std::wstring converted;
  wchar_t* text = nullptr;
  if (sid != nullptr && ConvertSidToStringSidW(sid, &text)) {
    converted = text;
    LocalFree(text);
  }
  return converted;
}

// Who, besides `user`, the access list lets write into a directory, delete it or what it
// holds, or change its rules: the first such SID, or nothing. The system, the
// administrators and the owner (checked apart) may. A missing list lets everyone do all.
std::optional<std::wstring> other_writer(const ACL* dacl, const std::wstring& user) {
  if (dacl == nullptr) return std::wstring(L"everyone (no access list)");
  constexpr ACCESS_MASK kChanges = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                   DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) return std::wstring(L"an unreadable rule");
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Rules that only deny, and rules only for what is made inside, open nothing here.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;
    }
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    // The callback form has the same mask and SID at the same places.
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kChanges) == 0) continue;
    auto sid = const_cast<PSID>(static_cast<const void*>(&allowed->SidStart));
    if (IsWellKnownSid(sid, WinLocalSystemSid) ||
        IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
        IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) {
      continue;
    }
    std::wstring text = sid_text(sid);
    if (text != user) return text.empty() ? std::wstring(L"an unknown account") : text;
  }
  return std::nullopt;
}

// The standard input, read by a thread of its own: a pipe or a console on Windows cannot be
// waited on for "readable" together with other handles the way poll waits on descriptors,
// so the thread blocks in ReadFile and hands over what it got, and wait_ready waits on the
// event that says bytes (or the end) are there. It keeps at most kStdinBacklog bytes ahead
// of the reader.
class StdinReader {
 public:
  static StdinReader& get() {
    // Never destroyed: the thread may still sit in ReadFile when the process exits.
    static StdinReader* reader = new StdinReader();  // NOLINT(cppcoreguidelines-owning-memory)
    return *reader;
  }

  HANDLE ready_event() const { return ready_; }

  Result<std::size_t> read_some(std::span<char> buffer) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return !bytes_.empty() || ended_; });
    if (bytes_.empty()) {
      if (failure_ != ERROR_SUCCESS) return system_error(failure_);
      return std::size_t{0};
    }
    const std::size_t count = std::min(buffer.size(), bytes_.size());
    std::memcpy(buffer.data(), bytes_.data(), count);
    bytes_.erase(0, count);
    if (bytes_.empty() && !ended_) ResetEvent(ready_);
    changed_.notify_all();
    return count;
  }

 private:
  static constexpr std::size_t kStdinBacklog = 1 << 20;

  StdinReader() : ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      DWORD read = 0;
      DWORD code = ERROR_SUCCESS;
      if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        code = ERROR_BROKEN_PIPE;
      } else if (!ReadFile(input, chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr)) {
        code = GetLastError();
      }
      std::unique_lock<std::mutex> lock(mu_);
      if (code != ERROR_SUCCESS || read == 0) {
        // A closed pipe is the end of the input, as a closed console is.
        if (code != ERROR_BROKEN_PIPE && code != ERROR_HANDLE_EOF && code != ERROR_SUCCESS &&
            code != ERROR_NO_DATA) {
          failure_ = code;
        }
        ended_ = true;
        SetEvent(ready_);
        changed_.notify_all();
        return;
      }
      bytes_.append(chunk.data(), read);
      SetEvent(ready_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return bytes_.size() < kStdinBacklog; });
    }
  }

  const HANDLE ready_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string bytes_;              // Guarded by mu_.
  bool ended_ = false;             // Guarded by mu_.
  DWORD failure_ = ERROR_SUCCESS;  // Guarded by mu_.
};

HANDLE standard_handle(int fd) {
  switch (fd) {
    case 0:
      return GetStdHandle(STD_INPUT_HANDLE);
    case 1:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return GetStdHandle(STD_ERROR_HANDLE);
    default:
      // The C runtime's own descriptors; the interface's are 0 to 2.
      return reinterpret_cast<HANDLE>(_get_osfhandle(fd));  // NOLINT(performance-no-int-to-ptr)
  }
}

}  // namespace

std::optional<std::string> env(const char* name) {
  const std::wstring wide_name = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return narrow_strictly(value);
    }
    value.resize(length);
  }
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(widen(text));
}

std::vector<std::string> command_line(int argc, char** argv) {
  int count = 0;
  wchar_t** wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide_args == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide_args[i]));
  LocalFree(wide_args);
  return args;
}

void prepare_standard_streams() {
  // The program's output is the same bytes as on POSIX: LF line ends, UTF-8. A console shows
  // UTF-8 once its output code page says so.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  // Colours are ANSI sequences, which a console shows once asked to; one that cannot (before
  // Windows 10) keeps its mode, and stdout_is_terminal then says no.
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE stream = GetStdHandle(which);
    DWORD mode = 0;
    if (stream != nullptr && stream != INVALID_HANDLE_VALUE && GetConsoleMode(stream, &mode)) {
      SetConsoleMode(stream, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }
}

std::filesystem::path temp_directory() {
  // GetTempPathW looks at TMP, then TEMP, then USERPROFILE, then the Windows directory.
  std::wstring dir(MAX_PATH + 1, L'\0');
  const DWORD length = GetTempPathW(static_cast<DWORD>(dir.size()), dir.data());
  if (length == 0 || length > dir.size()) return std::filesystem::path(L"C:\\Windows\\Temp");
  dir.resize(length);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return std::filesystem::path(dir);
}

bool stdout_is_terminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  // A console that cannot show escape sequences (before Windows 10) gets plain text.
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool stdin_is_terminal() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) != 0;
}

bool stderr_is_terminal() {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return err != nullptr && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode) != 0;
}

Result<void> create_directories(const std::filesystem::path& dir) {
  // Parents first. New directories inherit the access rules of the one they are made in
  // (the user's own profile for %LOCALAPPDATA%).
  std::filesystem::path made;
  for (const std::filesystem::path& part : dir) {
    made /= part;
    if (!made.has_relative_path()) continue;  // "C:\" and the like.
    if (CreateDirectoryW(wide(made).c_str(), nullptr)) continue;
    const DWORD code = GetLastError();
    const DWORD attributes = GetFileAttributesW(wide(made).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    return path_error(made, code);
  }
  const DWORD attributes = GetFileAttributesW(wide(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return path_error(dir, GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return path_error(dir, ERROR_DIRECTORY);
  return {};
}

Result<void> ensure_private_directory(const std::filesystem::path& dir) {
  auto refuse = [&](const std::string& why) {
    return Error{text_of(dir) + ": " + why +
                     "; refusing to keep the vault in a shared directory that others can "
                     "change (set LOCALAPPDATA to keep it in your own)",
                 ErrorKind::kSystem};
  };
  const std::optional<std::wstring> user = current_user_sid();
  if (!user) return refuse("the current user's identity cannot be read");
  // Created with one rule: the user alone, full control, inherited by what is made in it.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *user + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return path_error(dir, GetLastError());
  }
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const bool created = CreateDirectoryW(wide(dir).c_str(), &security) != 0;
  const DWORD code = created ? ERROR_SUCCESS : GetLastError();
  LocalFree(descriptor);
  if (!created && code != ERROR_ALREADY_EXISTS) return path_error(dir, code);
  const DWORD attributes = GetFileAttributesW(wide(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return path_error(dir, GetLastError());
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return refuse("is a symbolic link");
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return refuse("is not a directory");
  if (created) return {};
  // One that was there already must be the user's.
  HANDLE handle = CreateFileW(wide(dir).c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return path_error(dir, GetLastError());
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR owned = nullptr;
  const DWORD looked = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &owned);
  CloseHandle(handle);
  if (looked != ERROR_SUCCESS) return path_error(dir, looked);
  const std::wstring owner_text = sid_text(owner);
  // And no one else may change it, as POSIX asks of the mode.
  const std::optional<std::wstring> writer = other_writer(dacl, *user);
  LocalFree(owned);
  if (owner_text != *user) return refuse("is owned by another user (" + narrow(owner_text) + ")");
  if (writer) return refuse("may be changed by another user (" + narrow(*writer) + ")");
  return {};
}

Result<void> check_private_folder(const std::filesystem::path& dir) {
  const std::optional<std::wstring> user = current_user_sid();
  if (!user) return Error{"cannot be checked: the current user's identity cannot be read"};
  const DWORD attributes = GetFileAttributesW(wide(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return path_error(dir, GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error{"is not a directory"};
  HANDLE handle = CreateFileW(wide(dir).c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return path_error(dir, GetLastError());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR owned = nullptr;
  const DWORD looked = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &owned);
  CloseHandle(handle);
  if (looked != ERROR_SUCCESS) return path_error(dir, looked);
  std::wstring owner_text;
  wchar_t* text = nullptr;
  if (owner != nullptr && ConvertSidToStringSidW(owner, &text)) {
    owner_text = text;
    LocalFree(text);
  }
  LocalFree(owned);
  if (owner_text != *user) return Error{"is owned by another user (" + narrow(owner_text) + ")"};
  return {};
}

Result<std::filesystem::path> resolve_link(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (is_missing(code)) return path;
    return path_error(path, code);
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
  // A symbolic link: the system names its final target.
  HANDLE handle = CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (is_missing(code)) return path;  // Dangling: the write creates the file it names.
    return path_error(path, code);
  }
  std::wstring target(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(handle, target.data(), static_cast<DWORD>(target.size()),
                                           FILE_NAME_NORMALIZED);
  if (length >= target.size()) {
    target.resize(length + 1);
    length = GetFinalPathNameByHandleW(handle, target.data(), static_cast<DWORD>(target.size()),
                                       FILE_NAME_NORMALIZED);
  }
  const DWORD code = GetLastError();
  CloseHandle(handle);
  if (length == 0) return path_error(path, code);
  target.resize(length);
  if (target.rfind(L"\\\\?\\", 0) == 0 && target.rfind(L"\\\\?\\UNC\\", 0) != 0) {
    target.erase(0, 4);
  }
  return std::filesystem::path(target);
}

bool exists(const std::filesystem::path& path) {
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  HANDLE handle = open_for_reading(path);
  if (handle == INVALID_HANDLE_VALUE) return path_error(path, GetLastError());
  Result<std::string> contents = read_from_start(handle, path);
  CloseHandle(handle);
  return contents;
}

std::string too_large_text(std::uint64_t max_bytes) {
  return "the file is larger than the limit of " + std::to_string(max_bytes >> 20) + " MiB";
}

Result<std::string> read_file_within(const std::filesystem::path& path, std::uint64_t max_bytes) {
  HANDLE handle = open_for_reading(path);
  if (handle == INVALID_HANDLE_VALUE) return path_error(path, GetLastError());
  auto refuse = [&](const std::string& why) -> Result<std::string> {
    CloseHandle(handle);
    return Error{text_of(path) + ": " + why};
  };
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_CHAR) return refuse("is a device, not a file");
  LARGE_INTEGER size{};
  const bool is_file = type == FILE_TYPE_DISK && GetFileSizeEx(handle, &size);
  if (is_file && static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
    return refuse(too_large_text(max_bytes));
  }
  // A pipe says nothing of its length, and a file may grow while it is read: never more than
  // one byte past the limit is taken in.
  std::string contents;
  contents.resize(is_file ? static_cast<std::size_t>(size.QuadPart) + 1 : 65536);
  std::size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) {
      if (filled > max_bytes) return refuse(too_large_text(max_bytes));
      contents.resize(std::min<std::size_t>(contents.size() * 2, max_bytes + 1));
    }
    DWORD read = 0;
    const DWORD piece =
        static_cast<DWORD>(std::min<std::size_t>(contents.size() - filled, std::size_t{1} << 30));
    if (!ReadFile(handle, contents.data() + filled, piece, &read, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) break;
      CloseHandle(handle);
      return path_error(path, code);
    }
    if (read == 0) break;
    filled += read;
  }
  CloseHandle(handle);
  if (filled > max_bytes) return Error{text_of(path) + ": " + too_large_text(max_bytes)};
  contents.resize(filled);
  return contents;
}

// A file held open cannot be renamed over on Windows (MoveFileExW is refused while any
// handle to the target is open, whatever its sharing), so an OpenFile holds no handle
// between calls: it remembers the stamp, and read_all opens the file again and reads it only
// while the stamp is still the one remembered. NTFS does not hand a file's ID to another
// file as POSIX systems reuse an inode, so the stamp alone identifies the version.
Result<OpenFile> OpenFile::open(const std::filesystem::path& path) {
  HANDLE handle = open_for_reading(path);
  if (handle == INVALID_HANDLE_VALUE) return path_error(path, GetLastError());
  Result<FileStamp> stamp = stamp_of(handle, path);
  CloseHandle(handle);
  if (!stamp.ok()) return stamp.error();
  return OpenFile(-1, *stamp, path.string());
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), stamp_(other.stamp_), path_(std::move(other.path_)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    fd_ = std::exchange(other.fd_, -1);
    stamp_ = other.stamp_;
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenFile::~OpenFile() {}  // Holds no handle: see open.

Result<std::string> OpenFile::read_all() const {
  const std::filesystem::path path = path_from_utf8(path_);
  HANDLE handle = open_for_reading(path);
  if (handle == INVALID_HANDLE_VALUE) return path_error(path, GetLastError());
  Result<FileStamp> now = stamp_of(handle, path);
  Result<std::string> contents =
      !now.ok() ? Result<std::string>(now.error())
      : *now == stamp_
          ? read_from_start(handle, path)
          : Result<std::string>(Error{path_ + ": replaced by another process while being read",
                                      ErrorKind::kSystem});
  CloseHandle(handle);
  return contents;
}

Result<FileBytes> OpenFile::read_bytes() const {
  const std::filesystem::path path = path_from_utf8(path_);
  HANDLE handle = open_for_reading(path);
  if (handle == INVALID_HANDLE_VALUE) return path_error(path, GetLastError());
  auto fail = [&](Error error) -> Result<FileBytes> {
    CloseHandle(handle);
    return error;
  };
  Result<FileStamp> now = stamp_of(handle, path);
  if (!now.ok()) return fail(now.error());
  if (*now != stamp_) {
    return fail(
        Error{path_ + ": replaced by another process while being read", ErrorKind::kSystem});
  }
  std::size_t capacity = 65536;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle, &size) && size.QuadPart > 0) {
    capacity = static_cast<std::size_t>(size.QuadPart) + 1;
  }
  // new char[] leaves the bytes as they are: the read fills them.
  FileBytes bytes{std::unique_ptr<char[]>(new char[capacity]), 0};
  for (;;) {
    if (bytes.size == capacity) {
      // The file grew while it was read.
      auto larger = std::unique_ptr<char[]>(new char[capacity * 2]);
      std::memcpy(larger.get(), bytes.data.get(), bytes.size);
      bytes.data = std::move(larger);
      capacity *= 2;
    }
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(capacity - bytes.size, 1U << 30));
    DWORD read = 0;
    if (DWORD code = read_handle_at(handle, bytes.size, bytes.data.get() + bytes.size, piece, read);
        code != ERROR_SUCCESS) {
      return fail(path_error(path, code));
    }
    if (read == 0) break;
    bytes.size += read;
  }
  CloseHandle(handle);
  return bytes;
}

Result<std::string> OpenFile::read_range(std::uint64_t offset, std::size_t length) const {
  const std::filesystem::path path = path_from_utf8(path_);
  HANDLE handle = open_for_reading(path);
  if (handle == INVALID_HANDLE_VALUE) return path_error(path, GetLastError());
  auto fail = [&](Error error) -> Result<std::string> {
    CloseHandle(handle);
    return error;
  };
  Result<FileStamp> now = stamp_of(handle, path);
  if (!now.ok()) return fail(now.error());
  // An appended log keeps its identity while it grows: only another file is refused.
  if (now->device != stamp_.device || now->inode != stamp_.inode) {
    return fail(
        Error{path_ + ": replaced by another process while being read", ErrorKind::kSystem});
  }
  std::string contents(length, '\0');
  std::size_t filled = 0;
  while (filled < length) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(length - filled, 1U << 30));
    DWORD read = 0;
    if (DWORD code = read_handle_at(handle, offset + filled, contents.data() + filled, piece, read);
        code != ERROR_SUCCESS) {
      return fail(path_error(path, code));
    }
    if (read == 0) break;
    filled += read;
  }
  CloseHandle(handle);
  contents.resize(filled);
  return contents;
}

Result<std::size_t> OpenFile::read_at(std::uint64_t offset, char* into, std::size_t length) const {
  const std::filesystem::path path = path_from_utf8(path_);
  HANDLE handle = open_for_reading(path);
  if (handle == INVALID_HANDLE_VALUE) return path_error(path, GetLastError());
  Result<FileStamp> now = stamp_of(handle, path);
  Result<std::size_t> read = std::size_t{0};
  if (!now.ok()) {
    read = now.error();
  } else if (*now != stamp_) {
    read = Error{path_ + ": replaced by another process while being read", ErrorKind::kConflict};
  } else {
    DWORD got = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(length, 1U << 30));
    if (DWORD code = read_handle_at(handle, offset, into, piece, got); code != ERROR_SUCCESS) {
      read = path_error(path, code);
    } else {
      read = static_cast<std::size_t>(got);
    }
  }
  CloseHandle(handle);
  return read;
}

Result<bool> OpenFile::unchanged() const {
  const std::filesystem::path path = path_from_utf8(path_);
  HANDLE handle = open_for_reading(path);
  if (handle == INVALID_HANDLE_VALUE) {
    // Replaced by a rename and gone: what was read of it was read under its stamp.
    return false;
  }
  Result<FileStamp> now = stamp_of(handle, path);
  CloseHandle(handle);
  if (!now.ok()) return now.error();
  return *now == stamp_;
}

Result<std::uint64_t> OpenFile::size() const {
  const std::filesystem::path path = path_from_utf8(path_);
  HANDLE handle = open_for_reading(path);
  if (handle == INVALID_HANDLE_VALUE) return path_error(path, GetLastError());
  LARGE_INTEGER size{};
  const bool known = GetFileSizeEx(handle, &size) != 0;
  const DWORD code = known ? ERROR_SUCCESS : GetLastError();
  CloseHandle(handle);
  if (!known) return path_error(path, code);
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::optional<FileStamp>> stamp(const std::filesystem::path& path) {
  // No access asked for: attributes only, which never conflicts with another opener.
  HANDLE handle = CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (is_missing(code)) return std::optional<FileStamp>();
    return path_error(path, code);
  }
  Result<FileStamp> stamp = stamp_of(handle, path);
  CloseHandle(handle);
  if (!stamp.ok()) return stamp.error();
  return std::optional<FileStamp>(*stamp);
}

Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                       std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string contents;
  contents.reserve(size);
  for (std::string_view piece : pieces) contents += piece;
  return replace_file_durably(target, std::string_view(contents));
}

Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                       std::span<const FilePiece> pieces) {
  // Joined in memory, as the pieces above are; each range is read under its file's stamp.
  std::uint64_t size = 0;
  for (const FilePiece& piece : pieces) size += piece.from ? piece.size : piece.bytes.size();
  std::string contents;
  contents.reserve(static_cast<std::size_t>(size));
  for (const FilePiece& piece : pieces) {
    if (piece.from == nullptr) {
      contents += piece.bytes;
      continue;
    }
    const std::size_t start = contents.size();
    contents.resize(start + static_cast<std::size_t>(piece.size));
    for (std::uint64_t done = 0; done < piece.size;) {
      Result<std::size_t> read =
          piece.from->read_at(piece.offset + done, contents.data() + start + done,
                              static_cast<std::size_t>(piece.size - done));
      if (!read.ok()) return read.error();
      if (*read == 0) {
        return Error{piece.from->path() + ": written over by another process while being copied",
                     ErrorKind::kConflict};
      }
      done += *read;
    }
  }
  return replace_file_durably(target, std::string_view(contents));
}

Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                       std::string_view contents) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = L".";
  std::filesystem::path temporary;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    temporary =
        dir / (target.filename().wstring() + std::wstring(kTemporaryInfix) + temporary_suffix());
    handle = create_new(temporary);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return path_error(temporary, GetLastError());
    }
  }
  if (handle == INVALID_HANDLE_VALUE) return path_error(temporary, ERROR_FILE_EXISTS);

  auto fail = [&](DWORD code) -> Result<FileStamp> {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    DeleteFileW(wide(temporary).c_str());
    return path_error(temporary, code);
  };
  if (DWORD code = write_fully(handle, contents); code != ERROR_SUCCESS) return fail(code);
  if (!FlushFileBuffers(handle)) return fail(GetLastError());
  Result<FileStamp> stamp = stamp_of(handle, temporary);
  if (!stamp.ok()) return fail(GetLastError());
  CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
  // The new file takes the access rules of the directory, as a first save does; the rename
  // is written through before the call returns.
  if (DWORD code = replace_by_rename(temporary, target); code != ERROR_SUCCESS) return fail(code);
  return *stamp;
}

Result<void> append_durably(const std::filesystem::path& path, std::string_view bytes) {
  // Never through a link: the reparse point itself is opened, and refused.
  HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                              OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return path_error(path, GetLastError());
  auto fail = [&](DWORD code) -> Result<void> {
    CloseHandle(handle);
    return path_error(path, code);
  };
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return fail(GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(ERROR_CANT_ACCESS_FILE);
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // Find the end of the last whole line: what follows it is a torn append.
  std::uint64_t keep = size;
  char chunk[4096];
  while (keep > 0) {
    const std::uint64_t from = keep >= sizeof(chunk) ? keep - sizeof(chunk) : 0;
    const auto wanted = static_cast<DWORD>(keep - from);
    DWORD read = 0;
    if (DWORD code = read_handle_at(handle, from, chunk, wanted, read); code != ERROR_SUCCESS) {
      return fail(code);
    }
    if (read != wanted) return fail(ERROR_READ_FAULT);
    const char* lf = nullptr;
    for (DWORD i = read; i > 0; --i) {
      if (chunk[i - 1] == '\n') {
        lf = chunk + i - 1;
        break;
      }
    }
    if (lf != nullptr) {
      keep = from + static_cast<std::uint64_t>(lf - chunk) + 1;
      break;
    }
    keep = from;
  }
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(keep);
  if (!SetFilePointerEx(handle, end, nullptr, FILE_BEGIN)) return fail(GetLastError());
  if (keep != size && !SetEndOfFile(handle)) return fail(GetLastError());
  if (DWORD code = write_fully(handle, bytes); code != ERROR_SUCCESS) return fail(code);
  if (!FlushFileBuffers(handle)) return fail(GetLastError());
  CloseHandle(handle);
  return {};
}

Result<std::filesystem::path> write_private_temporary(std::string_view stem,
                                                      std::string_view extension,
                                                      std::string_view contents) {
  // The user's temporary directory (%TMP%, in the profile) is the user's alone.
  const std::filesystem::path dir = temp_directory();
  std::filesystem::path path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    path = dir / (widen(stem) + L"-" + temporary_suffix() + widen(extension));
    handle = create_new(path);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return path_error(path, GetLastError());
    }
  }
  if (handle == INVALID_HANDLE_VALUE) return path_error(path, ERROR_FILE_EXISTS);
  const DWORD code = write_fully(handle, contents);
  CloseHandle(handle);
  if (code != ERROR_SUCCESS) {
    DeleteFileW(wide(path).c_str());
    return path_error(path, code);
  }
  return path;
}

Result<int> run_editor(std::string_view editor_command, const std::filesystem::path& file) {
  // The command is the user's, read by cmd.exe as the user wrote it (so "code --wait", a
  // .cmd, works); the file follows in double quotes. Inside them cmd.exe takes & | < > ^ as
  // text, but still expands %NAME%, and a file name cannot hold a double quote: a path with
  // a % is refused rather than handed to the shell.
  const std::wstring file_text = wide(file);
  if (file_text.find(L'%') != std::wstring::npos || file_text.find(L'"') != std::wstring::npos) {
    return Error{"could not run the editor: the file's path holds a % or a double quote: " +
                 text_of(file)};
  }
  wchar_t system_dir[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system_dir, MAX_PATH);
  std::wstring shell = length > 0 && length < MAX_PATH ? std::wstring(system_dir, length) : L"";
  shell += shell.empty() ? L"cmd.exe" : L"\\cmd.exe";
  // /s: the text after /c, less its outer quotes, is the command as written.
  std::wstring command_line =
      L"cmd.exe /d /s /c \"" + widen(editor_command) + L" \"" + file_text + L"\"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(shell.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    Error error = system_error(GetLastError());
    error.message = "could not run the editor: " + error.message;
    return error;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

void remove_file(const std::filesystem::path& path) {
  DeleteFileW(wide(path).c_str());
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = L".";
  const std::wstring prefix = target.filename().wstring() + std::wstring(kTemporaryInfix);
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(wide(dir / (prefix + L"*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring_view name = found.cFileName;
    // The pattern also matches 8.3 names; only the long name counts.
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
      DeleteFileW(wide(dir / std::wstring(name)).c_str());
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (DWORD code = replace_by_rename(from, to); code != ERROR_SUCCESS)
    return path_error(from, code);
  return {};
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_path,
                                   std::chrono::milliseconds timeout) {
  // Never through a link: the reparse point itself would be opened, and is refused.
  HANDLE handle = CreateFileW(wide(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                              nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    // An existing lock file in a directory we may not write to still locks.
    handle = CreateFileW(wide(lock_path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE && is_missing(GetLastError())) {
      SetLastError(ERROR_ACCESS_DENIED);
    }
  }
  if (handle == INVALID_HANDLE_VALUE) return path_error(lock_path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(handle);
    return path_error(lock_path, ERROR_CANT_ACCESS_FILE);
  }
  // LockFileEx locks belong to the handle, so this separately opened one also excludes
  // other threads of this process. As on POSIX the wait polls, with pauses growing to 20 ms,
  // so that a holder that never lets go is a failure with a text instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  DWORD pause_ms = 1;
  for (;;) {
    OVERLAPPED whole{};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole)) {
      break;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      CloseHandle(handle);
      return path_error(lock_path, code);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(handle);
      return Error{text_of(lock_path) + ": " + std::string(kLockedByAnother),
                   ErrorKind::kExhausted};
    }
    Sleep(pause_ms);
    pause_ms = std::min<DWORD>(pause_ms * 2, 20);
  }
  return FileLock(fd_of(handle));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) CloseHandle(handle_of(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ != -1) CloseHandle(handle_of(fd_));  // Closing the handle releases the lock.
}

std::uint64_t raise_open_file_limit() {
  // Windows has no per-process limit on handles or sockets to raise.
  return 0;
}

bool is_exhaustion(int error_number) {
  switch (error_number) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
    case ENOBUFS:
    case WSAEMFILE:
    case WSAENOBUFS:
      return true;
    default:
      return false;
  }
}

Result<bool> peer_is_current_user(std::uintptr_t socket) {
  auto fail = [](const std::string& why) -> Result<bool> {
    return Error{"the owner of the connection cannot be established: " + why};
  };
  const auto handle = static_cast<SOCKET>(socket);
  sockaddr_in local{};
  sockaddr_in peer{};
  int local_size = sizeof local;
  int peer_size = sizeof peer;
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return fail(system_text(static_cast<DWORD>(WSAGetLastError())));
  }
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return fail("not an IPv4 connection");
  }
  // The table of connections with the process that owns each; the peer's row has the
  // peer's address as its local one. It may grow between the two calls.
  std::vector<unsigned char> table;
  ULONG size = 0;
  DWORD code = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 8 && code == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(std::max<ULONG>(size, sizeof(MIB_TCPTABLE_OWNER_PID)));
    size = static_cast<ULONG>(table.size());
    code = GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS,
                               0);
  }
  if (code != NO_ERROR) return fail(system_text(code));
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  std::optional<DWORD> owner;
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    // Ports are in network order in the low 16 bits, as in sockaddr_in.
    if (row.dwLocalAddr == peer.sin_addr.s_addr &&
        static_cast<USHORT>(row.dwLocalPort) == peer.sin_port &&
        row.dwRemoteAddr == local.sin_addr.s_addr &&
        static_cast<USHORT>(row.dwRemotePort) == local.sin_port) {
      owner = row.dwOwningPid;
      break;
    }
  }
  if (!owner) return fail("its connection is not listed");
  // Process 0 owns nothing on Windows; a table that names it does not know the owner (Wine's).
  if (*owner == 0) return fail("the connection table names no process");
  if (*owner == GetCurrentProcessId()) return true;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *owner);
  // Another user's process is closed to this one, unless this one is an administrator.
  if (process == nullptr) return fail(system_text(GetLastError()));
  const std::optional<std::wstring> peer_user = user_sid_of(process);
  CloseHandle(process);
  const std::optional<std::wstring> user = current_user_sid();
  if (!peer_user || !user) return fail("the user of its process cannot be read");
  return *peer_user == *user;
}

void release_free_memory() {}

Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  if (fd == kStdin) return StdinReader::get().read_some(buffer);
  HANDLE handle = standard_handle(fd);
  DWORD read = 0;
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1U << 30));
  if (!ReadFile(handle, buffer.data(), size, &read, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return system_error(code);
  }
  return static_cast<std::size_t>(read);
}

Result<void> write_all(int fd, std::string_view bytes) {
  HANDLE handle = standard_handle(fd);
  if (DWORD code = write_fully(handle, bytes); code != ERROR_SUCCESS) return system_error(code);
  return {};
}

void ignore_broken_pipe() {
  // Windows raises no signal: a write to a pipe whose reader has gone fails
  // (ERROR_NO_DATA).
}

// The directory's handle, opened for overlapped reads, and one ReadDirectoryChangesW in
// flight at a time, whose completion sets `done` (the descriptor wait_ready waits on).
struct FileWatch::Pending {
  HANDLE directory = INVALID_HANDLE_VALUE;
  HANDLE done = nullptr;
  OVERLAPPED overlapped{};
  alignas(DWORD) std::array<unsigned char, 16 * 1024> buffer{};
  bool in_flight = false;

  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  Pending(Pending&&) = delete;
  Pending& operator=(Pending&&) = delete;
  ~Pending() {
    if (in_flight) {
      CancelIoEx(directory, &overlapped);
      DWORD ignored = 0;
      GetOverlappedResult(directory, &overlapped, &ignored, TRUE);
    }
    if (directory != INVALID_HANDLE_VALUE) CloseHandle(directory);
    if (done != nullptr) CloseHandle(done);
  }

  DWORD start() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = done;
    constexpr DWORD kChanges =
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
    if (!ReadDirectoryChangesW(directory, buffer.data(), static_cast<DWORD>(buffer.size()), FALSE,
                               kChanges, nullptr, &overlapped, nullptr)) {
      in_flight = false;
      return GetLastError();
    }
    in_flight = true;
    return ERROR_SUCCESS;
  }
};

FileWatch::FileWatch(int fd, std::string name, std::unique_ptr<Pending> pending)
    : fd_(fd), name_(std::move(name)), pending_(std::move(pending)) {}

Result<FileWatch> FileWatch::watch(const std::filesystem::path& dir, std::string name) {
  auto pending = std::make_unique<Pending>();
  pending->directory =
      CreateFileW(wide(dir).c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (pending->directory == INVALID_HANDLE_VALUE) return path_error(dir, GetLastError());
  pending->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (pending->done == nullptr) return system_error(GetLastError());
  if (DWORD code = pending->start(); code != ERROR_SUCCESS) return path_error(dir, code);
  const int fd = fd_of(pending->done);
  return FileWatch(fd, std::move(name), std::move(pending));
}

FileWatch::FileWatch(FileWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      pending_(std::move(other.pending_)) {}

FileWatch& FileWatch::operator=(FileWatch&& other) noexcept {
  if (this != &other) {
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

FileWatch::~FileWatch() {}  // The pending read is cancelled by ~Pending.

bool FileWatch::drain() {
  if (!pending_) return false;
  bool changed = false;
  const std::wstring name = widen(name_);
  while (pending_->in_flight) {
    DWORD count = 0;
    if (!GetOverlappedResult(pending_->directory, &pending_->overlapped, &count, FALSE)) {
      const DWORD code = GetLastError();
      if (code == ERROR_IO_INCOMPLETE) return changed;
      // ERROR_NOTIFY_ENUM_DIR: more changes than the buffer held; they may have been about
      // the file.
      changed = true;
    } else if (count == 0) {
      changed = true;  // Overflow: the changes were lost, and may have been about the file.
    } else {
      std::size_t offset = 0;
      for (;;) {
        FILE_NOTIFY_INFORMATION entry{};
        std::memcpy(&entry, pending_->buffer.data() + offset,
                    offsetof(FILE_NOTIFY_INFORMATION, FileName));
        std::wstring changed_name(entry.FileNameLength / sizeof(wchar_t), L'\0');
        std::memcpy(changed_name.data(),
                    pending_->buffer.data() + offset + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                    entry.FileNameLength);
        // File names on Windows compare without case.
        if (CompareStringOrdinal(changed_name.data(), static_cast<int>(changed_name.size()),
                                 name.data(), static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
          changed = true;
        }
        if (entry.NextEntryOffset == 0) break;
        offset += entry.NextEntryOffset;
      }
    }
    ResetEvent(pending_->done);
    if (pending_->start() != ERROR_SUCCESS) return true;
  }
  return changed;
}

Result<void> wait_ready(std::span<Waited> waited,
                        std::optional<std::chrono::milliseconds> timeout) {
  // Standard input is the reader thread's event; standard output and error count as
  // writable (a pipe cannot be asked); any other descriptor is a handle to wait on, as
  // FileWatch::descriptor() gives.
  std::vector<HANDLE> handles;
  std::vector<std::size_t> owners;
  bool writable = false;
  for (std::size_t i = 0; i < waited.size(); ++i) {
    Waited& entry = waited[i];
    entry.ready = false;
    if (entry.fd < 0) continue;
    if (entry.for_write) {
      entry.ready = true;
      writable = true;
      continue;
    }
    handles.push_back(entry.fd == kStdin ? StdinReader::get().ready_event() : handle_of(entry.fd));
    owners.push_back(i);
  }
  DWORD wait_ms = INFINITE;
  if (timeout) {
    wait_ms = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(
        timeout->count(), 0, std::numeric_limits<DWORD>::max() - 1));
  }
  if (writable) wait_ms = 0;
  if (handles.empty()) {
    if (!writable && wait_ms != 0) Sleep(wait_ms == INFINITE ? 0 : wait_ms);
    return {};
  }
  const DWORD outcome =
      WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, wait_ms);
  if (outcome == WAIT_FAILED) return system_error(GetLastError());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    waited[owners[i]].ready = WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0;
  }
  return {};
}

Result<void> random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const auto piece =
        static_cast<ULONG>(std::min<std::size_t>(out.size() - done, std::size_t{1} << 30));
    const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done),
                                            piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return Error{"BCryptGenRandom failed with status " + std::to_string(status)};
    done += piece;
  }
  return {};
}

std::int64_t now_unix_nanoseconds() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return unix_nanoseconds_of(now);
}

Result<bool> set_system_clipboard(std::string_view text) {
  // Windows text has "\r\n" line breaks; a lone "\n" is made one.
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lines += '\r';
    lines += text[i];
  }
  const std::wstring wide = internal::widen(lines);
  // Another program may hold the clipboard for a moment.
  bool opened = false;
  for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
    opened = OpenClipboard(nullptr) != 0;
    if (!opened) Sleep(20);
  }
  if (!opened) return Error{"the clipboard is busy: " + internal::system_text(GetLastError())};
  const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  void* locked = memory ? GlobalLock(memory) : nullptr;
  if (!locked) {
    if (memory) GlobalFree(memory);
    CloseClipboard();
    return Error{"out of memory"};
  }
  std::memcpy(locked, wide.c_str(), bytes);
  GlobalUnlock(memory);
  EmptyClipboard();
  if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
    std::string reason = internal::system_text(GetLastError());
    GlobalFree(memory);
    CloseClipboard();
    return Error{reason};
  }
  // The clipboard owns the memory now.
  CloseClipboard();
  return true;
}

}  // namespace tarnwick::platform
