/*
 * Wraps POSIX file calls and path handling so that failures come back as a Result naming the
 * operation and the system's cause. The path functions CleanPath and JoinInside work on text
 * alone, and JoinInside relies on CleanPath to resolve ".." before it compares. MappedFile and
 * FileDescriptor own their resource and release it on destruction.
 */
#include "maintenance/file_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace quenlark::maintenance {

// The result is a view into `text`, so it is valid only as long as the caller's characters. For "
// ab \n", first is 2 and last is 3, which gives the two characters "ab".
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return std::move(out).str();
}

// Works from the top down by recursion: for "/a/b/c" with only "/a" present, "/a/b" is made first
// and then "/a/b/c". A relative name without a parent ends the recursion.
Result<void> MakeDirs(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir " + dir + ": not a directory");
  }
  const auto parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) QL_CHECK(MakeDirs(parent, mode));
  // EEXIST is accepted because another thread or process may create the directory between the stat
  // and this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail("mkdir " + dir + ": " + std::strerror(errno));
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // A trailing slash survives lexically_normal, so the loop below strips it but keeps a lone "/".
  // "/a/./b//../c/" ends as "/a/c".
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::optional<std::string> JoinInside(const std::string& root, std::string_view relative) {
  std::string joined = root;
  joined += '/';
  joined += relative;
  std::string target = CleanPath(joined);
  if (target == root) return target;
  // The slash makes the comparison stop at a whole component: with root "/srv/www", "../www-old"
  // gives "/srv/www-old", which lacks the prefix "/srv/www/". Root "/" already ends in one, and
  // "//" would match nothing.
  const std::string prefix = root == "/" ? root : root + "/";
  if (!target.starts_with(prefix)) return std::nullopt;
  return target;
}

Result<MappedFile> MappedFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail("stat " + path + ": " + std::strerror(err));
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);  // mmap refuses an empty length
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int err = errno;
  ::close(fd);  // the mapping keeps the file
  if (data == MAP_FAILED) return Fail("mmap " + path + ": " + std::strerror(err));
  return MappedFile(data, size);
}

// The source is left null and empty, so only one object unmaps the memory.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

FileDescriptor::~FileDescriptor() {
  if (fd >= 0) ::close(fd);
}

Result<void> WriteAll(int fd, std::string_view bytes) {
  // If 4 of 10 bytes are taken, the next call offers the 6 from offset 4. An interrupted call is
  // repeated without moving `done`; empty input makes no call.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("write: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace quenlark::maintenance
