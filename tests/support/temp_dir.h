// A fresh directory under the system's temporary directory, removed with its contents when
// the object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Writes `contents` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& contents);

/// The whole contents of `path` ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

/// The names of the entries in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace tarnwick::testing
