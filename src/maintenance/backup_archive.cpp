#include "maintenance/backup_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/database.h"
#include "maintenance/file_util.h"
#include "maintenance/lib_archive.h"

namespace quenlark::maintenance {

namespace {

std::string Errno() { return std::strerror(errno); }

struct SinkContext {
  const ChunkSink* sink;
  std::optional<Error> failure;  // the sink's own error, kept for the caller
};

la_ssize_t WriteToSink(struct archive* a, void* data, const void* buffer, size_t length) {
  auto* ctx = static_cast<SinkContext*>(data);
  if (auto written = (*ctx->sink)(std::string_view(static_cast<const char*>(buffer), length)); !written) {
    ctx->failure = written.error();
    Ar().set_error(a, EIO, "%s", written.error().message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

class BackupWriter {
 public:
  BackupWriter(std::string dir, const ChunkSink& sink, std::string database_file, std::string database_snapshot)
      : dir_(std::move(dir)),
        database_file_(std::move(database_file)),
        database_snapshot_(std::move(database_snapshot)),
        ctx_{&sink, std::nullopt} {}

  Result<void> Run() {
    archive_ = Ar().write_new();
    Ar().write_add_filter_gzip(archive_);
    Ar().write_set_format_pax_restricted(archive_);
    // Hand every compressed piece on at once, without padding the end.
    Ar().write_set_bytes_per_block(archive_, 0);
    if (Ar().write_open2(archive_, &ctx_, nullptr, WriteToSink, nullptr, nullptr) != ARCHIVE_OK) {
      Error error(ArchiveError("open archive"));
      Ar().write_free(archive_);
      return std::unexpected(error);
    }
    Result<void> walked = Visit(dir_, "");
    // Finishes the tar and gzip streams, which ends the body.
    const int closed = Ar().write_close(archive_);
    std::string close_error = closed != ARCHIVE_OK ? ArchiveError("finish archive") : "";
    Ar().write_free(archive_);
    if (!walked) return walked;
    if (!close_error.empty()) return Fail(close_error);
    return {};
  }

 private:
  // Why the last archive call failed: the sink's error when it was the sink.
  std::string Cause() const {
    if (ctx_.failure) return ctx_.failure->message();
    const char* text = Ar().error_string(archive_);
    return text != nullptr ? text : "unknown archive error";
  }
  std::string ArchiveError(std::string_view context) const { return std::string(context) + ": " + Cause(); }

  // `rel` is the path below the directory, empty for the directory itself.
  Result<void> Visit(const std::string& path, const std::string& rel) {
    const bool is_database = !database_file_.empty() && path == database_file_;
    if (!database_file_.empty() && (path == database_file_ + "-wal" || path == database_file_ + "-shm")) return {};
    // The database's entry carries the snapshot's bytes under its own name.
    const std::string& source = is_database ? database_snapshot_ : path;
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return Fail("lstat " + source + ": " + Errno());
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && path.ends_with("/quenlark") && (st.st_mode & 0111) != 0) return {};
    if (!is_dir && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return {};

    std::unique_ptr<archive_entry, decltype(LibArchive::entry_free)> entry(Ar().entry_new(), Ar().entry_free);
    Ar().entry_copy_stat(entry.get(), &st);
    if (S_ISLNK(st.st_mode)) {
      std::string link(static_cast<size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
      if (n < 0) return Fail("create tar header for " + path + ": readlink: " + Errno());
      link.resize(static_cast<size_t>(n));
      Ar().entry_copy_symlink(entry.get(), link.c_str());
    }
    const std::string name = CleanPath(std::string(kBackupRoot) + "/" + rel);
    Ar().entry_copy_pathname(entry.get(), name.c_str());

    if (S_ISREG(st.st_mode)) {
      // Open before the header, so an unreadable file leaves no empty entry.
      const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Fail("open " + source + ": " + Errno());
      struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
      } closer{fd};
      if (Ar().write_header(archive_, entry.get()) < ARCHIVE_WARN) return Fail(ArchiveError("write tar header"));
      return CopyFile(source, fd, st.st_size);
    }
    if (Ar().write_header(archive_, entry.get()) < ARCHIVE_WARN) return Fail(ArchiveError("write tar header"));
    if (!is_dir) return {};

    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return Fail("open " + path + ": " + Errno());
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      QL_CHECK(Visit(path + "/" + n, rel.empty() ? n : rel + "/" + n));
    }
    return {};
  }

  // Copies exactly the size stated in the header: a file that grows while it
  // is read is cut there, one that shrinks is padded with zeros, so the tar
  // stream stays well-formed (the database may change during a backup).
  Result<void> CopyFile(const std::string& path, int fd, off_t size) {
    char buffer[64 * 1024];
    off_t left = size;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<off_t>(left, sizeof buffer));
      ssize_t n = ::read(fd, buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("copy " + path + ": " + Errno());
      if (n == 0) {
        std::memset(buffer, 0, want);
        n = static_cast<ssize_t>(want);
      }
      if (Ar().write_data(archive_, buffer, static_cast<size_t>(n)) < 0) {
        return Fail("copy " + path + ": " + Cause());
      }
      left -= n;
    }
    return {};
  }

  std::string dir_;
  std::string database_file_;
  std::string database_snapshot_;
  SinkContext ctx_;
  struct archive* archive_ = nullptr;
};

}  // namespace

Result<void> WriteBackup(const std::string& dir, const ChunkSink& sink, const BackupOptions& options) {
  QL_CHECK(LoadLibArchive());
  const std::string database = options.database_file.empty() ? "" : CleanPath(options.database_file);
  struct stat st {};
  if (database.empty() || ::stat(database.c_str(), &st) != 0) {
    return BackupWriter(CleanPath(dir), sink, "", "").Run();
  }
  std::string snapshot = options.temp_dir + "/quenlark-snapshot-XXXXXX";
  const int fd = ::mkstemp(snapshot.data());
  if (fd < 0) return Fail("create snapshot file: " + Errno());
  ::close(fd);
  struct Remover {
    std::string path;
    ~Remover() { ::unlink(path.c_str()); }
  } remover{snapshot};
  QL_CHECK_WRAP("snapshot database", CopyDatabase(database, snapshot));
  return BackupWriter(CleanPath(dir), sink, database, snapshot).Run();
}

}  // namespace quenlark::maintenance
