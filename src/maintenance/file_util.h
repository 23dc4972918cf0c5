// Small file-system and text helpers shared by the maintenance components.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quenlark::maintenance {

// `text` without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);

// The whole content of a file. Error: the system's text for the failure.
[[nodiscard]] Result<std::string> ReadFileText(const std::string& path);

// Creates `dir` and its missing parents with `mode` (before the umask).
// An existing directory is success.
[[nodiscard]] Result<void> MakeDirs(const std::string& dir, unsigned mode);

// Lexical clean of a path: "." and ".." resolved, repeated and trailing
// slashes removed; an empty path becomes ".".
std::string CleanPath(std::string_view path);

// `root` joined with `relative` and cleaned, when the result is `root`
// itself or lies inside it; nullopt when it escapes (a ".." climbing out, or a
// sibling such as "<root>-old"). `root` must be clean.
std::optional<std::string> JoinInside(const std::string& root, std::string_view relative);

// An open file descriptor, closed with the object.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  const int fd;
};

// Writes all of `bytes` to `fd` (retrying short writes). Error: "write: <cause>".
[[nodiscard]] Result<void> WriteAll(int fd, std::string_view bytes);

// A file's bytes mapped read-only into memory: a large upload is read from
// the page cache instead of being copied onto the heap.
class MappedFile {
 public:
  [[nodiscard]] static Result<MappedFile> Open(const std::string& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace quenlark::maintenance
