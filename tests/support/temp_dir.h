// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quenlark::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string Path(std::string_view relative = "") const;

  // Writes `content` to `relative` (parents created); returns the full path.
  std::string Write(std::string_view relative, std::string_view content, unsigned mode = 0644) const;
  // The whole content of a file, or empty text when it cannot be read.
  static std::string Read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
};

}  // namespace quenlark::testing
