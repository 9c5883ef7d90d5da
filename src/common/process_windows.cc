// The Windows implementation of common/process.h: CreateProcessW with a command line quoted
// so that the child's C runtime splits it back into exactly the arguments given, and pipes
// served by threads (Windows cannot poll anonymous pipes).
//
// Only .exe and .com programs are run. A .bat or .cmd file would be run by cmd.exe, which
// reads the arguments with rules of its own (% expansion, & and | between commands), so no
// quoting keeps an argument from changing what runs; such a program is not found.
#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>

#include "common/platform.h"
#include "common/platform_internal.h"
#include "common/process.h"

namespace tarnwick::platform {

namespace {

using internal::is_exhausted_code;
using internal::system_text;
using internal::widen;

Error start_error(const std::string& program, DWORD code) {
  return Error{"could not run " + program + ": " + system_text(code),
               is_exhausted_code(code) ? ErrorKind::kExhausted : ErrorKind::kSystem};
}

bool ends_with_ignoring_case(std::wstring_view text, std::wstring_view end) {
  return text.size() >= end.size() &&
         CompareStringOrdinal(text.data() + text.size() - end.size(), static_cast<int>(end.size()),
                              end.data(), static_cast<int>(end.size()), TRUE) == CSTR_EQUAL;
}

bool is_runnable_file(const std::wstring& path) {
  if (!ends_with_ignoring_case(path, L".exe") && !ends_with_ignoring_case(path, L".com")) {
    return false;
  }
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// `path` itself when it names a program, else with ".exe" or ".com" added.
std::optional<std::wstring> runnable(const std::wstring& path) {
  if (is_runnable_file(path)) return path;
  for (const wchar_t* extension : {L".exe", L".com"}) {
    const std::wstring candidate = path + extension;
    if (is_runnable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// One argument as the C runtime's command-line splitter (and CommandLineToArgvW) reads it
// back: in double quotes when it is empty or holds a space, tab or quote; a quote is
// escaped with a backslash, and backslashes are doubled where they precede a quote (the
// closing one included).
void append_quoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The parent's environment with `overrides` set, as a block for CreateProcessW: sorted by
// name without case (as Windows keeps it), each entry NUL-ended, one more NUL at the end.
std::wstring child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';
       entry += wcslen(entry) + 1) {
    entries.emplace_back(entry);
  }
  if (block != nullptr) FreeEnvironmentStringsW(block);
  auto name_of = [](const std::wstring& entry) {
    // Names such as "=C:" (the current directory of a drive) start with the '='.
    const std::size_t equals = entry.find(L'=', 1);
    return std::wstring_view(entry).substr(0, equals);
  };
  auto same_name = [](std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  for (const auto& [key, value] : overrides) {
    const std::wstring name = widen(key);
    std::erase_if(entries,
                  [&](const std::wstring& entry) { return same_name(name_of(entry), name); });
    entries.push_back(name + L"=" + widen(value));
  }
  std::sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view x = name_of(a);
    const std::wstring_view y = name_of(b);
    return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring result;
  for (const std::wstring& entry : entries) {
    result += entry;
    result += L'\0';
  }
  result += L'\0';
  return result;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE* out() { return &handle_; }
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A pipe whose child end is inheritable and whose parent end is not.
bool open_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(read_end.out(), write_end.out(), &inheritable, 0)) return false;
  HANDLE ours = child_reads ? write_end.get() : read_end.get();
  return SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0) != 0;
}

// An inheritable copy of one of our standard handles, for a stream the child shares.
bool inheritable_copy(DWORD which, Handle& copy) {
  HANDLE ours = GetStdHandle(which);
  if (ours == nullptr || ours == INVALID_HANDLE_VALUE) return true;  // None to share.
  return DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), copy.out(), 0, TRUE,
                         DUPLICATE_SAME_ACCESS) != 0;
}

void read_all(HANDLE from, std::string& into) {
  char buffer[16384];
  DWORD got = 0;
  while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    into.append(buffer, got);
  }
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::wstring wide_name = widen(name);
  if (wide_name.find_first_of(L"/\\:") != std::wstring::npos) {
    if (std::optional<std::wstring> found = runnable(wide_name)) {
      return std::filesystem::path(*found);
    }
    return std::nullopt;
  }
  // As Windows itself searches: the program's own directory is not looked in (it is not the
  // user's choice), PATH is, in order.
  const std::string search = env("PATH").value_or("");
  std::string_view rest = search;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    std::string_view dir = rest.substr(0, semicolon);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (!dir.empty()) {
      std::wstring candidate = widen(dir);
      if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
      if (std::optional<std::wstring> found = runnable(candidate + wide_name)) {
        return std::filesystem::path(*found);
      }
    }
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

Result<ProcessResult> run_process(const ProcessOptions& options) {
  if (options.argv.empty()) return Error{"no program to run"};
  const std::string& program = options.argv.front();
  std::optional<std::filesystem::path> path = find_program(program);
  if (!path) return Error{program + ": command not found", ErrorKind::kInvalid};

  std::wstring command_line;
  for (const std::string& argument : options.argv) {
    if (!command_line.empty()) command_line += L' ';
    append_quoted(command_line, widen(argument));
  }
  std::wstring environment = child_environment(options.environment);

  const bool capture_output = options.capture_output && !options.discard_output;
  const bool capture_errors = options.capture_errors && !options.discard_output;
  Handle input_read, input_write, output_read, output_write, errors_read, errors_write;
  Handle shared_input, shared_output, shared_errors, null_device;
  if (options.discard_output) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    *null_device.out() = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr);
    if (!null_device.valid()) return start_error(program, GetLastError());
  }
  const bool piped = (!options.input || open_pipe(input_read, input_write, true)) &&
                     (!capture_output || open_pipe(output_read, output_write, false)) &&
                     (!capture_errors || open_pipe(errors_read, errors_write, false)) &&
                     (options.input || inheritable_copy(STD_INPUT_HANDLE, shared_input)) &&
                     (capture_output || options.discard_output ||
                      inheritable_copy(STD_OUTPUT_HANDLE, shared_output)) &&
                     (capture_errors || options.discard_output ||
                      inheritable_copy(STD_ERROR_HANDLE, shared_errors));
  if (!piped) return start_error(program, GetLastError());
  auto child_end = [&](bool captured, const Handle& pipe_end, const Handle& shared) {
    if (options.discard_output) return null_device.get();
    return captured ? pipe_end.get() : shared.get();
  };

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = options.input ? input_read.get() : shared_input.get();
  startup.StartupInfo.hStdOutput = child_end(capture_output, output_write, shared_output);
  startup.StartupInfo.hStdError = child_end(capture_errors, errors_write, shared_errors);
  // The child inherits these three handles and no other, even when another thread of ours
  // starts a process with inheritable handles of its own meanwhile.
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                        startup.StartupInfo.hStdError}) {
    if (handle != nullptr &&
        std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
      inherited.push_back(handle);
    }
  }
  SIZE_T attribute_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<unsigned char> attributes(attribute_size);
  startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &attribute_size)) {
    return start_error(program, GetLastError());
  }
  const bool listed = inherited.empty() ||
                      UpdateProcThreadAttribute(
                          startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                          inherited.data(), inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  if (!listed) {
    const DWORD code = GetLastError();
    DeleteProcThreadAttributeList(startup.lpAttributeList);
    return start_error(program, code);
  }

  const std::wstring directory =
      options.working_directory ? options.working_directory->wstring() : std::wstring();
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(
      path->wstring().c_str(), command_line.data(), nullptr, nullptr, !inherited.empty(),
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, environment.data(),
      directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &process);
  const DWORD start_code = started ? ERROR_SUCCESS : GetLastError();
  DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!started) return start_error(program, start_code);
  Handle child(process.hProcess);
  CloseHandle(process.hThread);
  // The child holds its ends now; ours must go so that the pipes end with the child.
  input_read.reset();
  output_write.reset();
  errors_write.reset();
  shared_input.reset();
  shared_output.reset();
  shared_errors.reset();
  null_device.reset();

  // One thread writes the input and one reads the errors while this one reads the output,
  // so that no pipe that fills up can stop the others.
  ProcessResult result;
  std::thread writer;
  if (options.input) {
    writer = std::thread([&] {
      std::vector<std::string_view> pieces{*options.input};
      pieces.insert(pieces.end(), options.input_after.begin(), options.input_after.end());
      for (std::string_view pending : pieces) {
        bool closed = false;
        while (!pending.empty()) {
          const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(pending.size(), 1 << 20));
          DWORD written = 0;
          // A child that closed its input early ends the writing; what it did not read is
          // not ours to keep.
          if (!WriteFile(input_write.get(), pending.data(), piece, &written, nullptr)) {
            closed = true;
            break;
          }
          pending.remove_prefix(written);
        }
        if (closed) break;
      }
      input_write.reset();
    });
  }
  std::thread error_reader;
  if (capture_errors) {
    error_reader = std::thread([&] { read_all(errors_read.get(), result.errors); });
  }
  if (capture_output) {
    result.output.reserve(options.expected_output);
    read_all(output_read.get(), result.output);
  }
  if (error_reader.joinable()) error_reader.join();
  if (writer.joinable()) writer.join();

  WaitForSingleObject(child.get(), INFINITE);
  DWORD exit_code = 1;
  if (!GetExitCodeProcess(child.get(), &exit_code)) return start_error(program, GetLastError());
  result.exit_code = static_cast<int>(exit_code);
  return result;
}

}  // namespace tarnwick::platform
