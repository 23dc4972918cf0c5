/*
 * Builds the backup as a chain: files are read in blocks, libarchive turns them into tar and gzip,
 * and WriteToSink passes the compressed bytes to the caller's sink. WriteBackup sets the order: it
 * takes the database snapshot and lists the pictures first, then opens the writer, adds the
 * entries and closes it. BackupWriter shares a SinkContext with the callback, so an error raised
 * by the sink deep inside libarchive comes back with its own text. The first failure ends the
 * backup, and destructors free the archive and remove the snapshot.
 */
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
#include <string>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/temp_files.h"
#include "maintenance/file_util.h"
#include "maintenance/lib_archive.h"

namespace quenlark::maintenance {

namespace {

std::string Errno() { return std::strerror(errno); }

// Passed to libarchive as the callback's user data. BackupWriter holds it as a member, so its
// address stays valid for as long as the archive is open.
struct SinkContext {
  const ChunkSink* sink;
  std::optional<Error> failure;  // the sink's own error, kept for the caller
};

// libarchive sees only the -1 of a failed write. The sink's error is therefore kept in the
// context, where Cause finds it, and is also set on the archive. On success the full length is
// returned, since the sink takes a piece whole or fails.
la_ssize_t WriteToSink(struct archive* a, void* data, const void* buffer, size_t length) {
  auto* ctx = static_cast<SinkContext*>(data);
  if (auto written = (*ctx->sink)(std::string_view(static_cast<const char*>(buffer), length)); !written) {
    ctx->failure = written.error();
    Ar().set_error(a, EIO, "%s", written.error().message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

// Call Open first, then Directory and File for each entry, then Close. The sink is held by pointer
// and must outlive the writer.
class BackupWriter {
 public:
  explicit BackupWriter(const ChunkSink& sink) : ctx_{&sink, std::nullopt} {}
  ~BackupWriter() {
    if (archive_ != nullptr) Ar().write_free(archive_);
  }

  Result<void> Open() {
    archive_ = Ar().write_new();
    Ar().write_add_filter_gzip(archive_);
    Ar().write_set_format_pax_restricted(archive_);
    // Hand every compressed piece on at once, without padding the end.
    Ar().write_set_bytes_per_block(archive_, 0);
    if (Ar().write_open2(archive_, &ctx_, nullptr, WriteToSink, nullptr, nullptr) != ARCHIVE_OK) {
      return Fail(ArchiveError("open archive"));
    }
    return {};
  }

  // Finishes the tar and gzip streams.
  Result<void> Close() {
    // The last compressed bytes and the gzip trailer are written here, so the sink can still fail
    // at this point and the result has to be checked.
    if (Ar().write_close(archive_) != ARCHIVE_OK) return Fail(ArchiveError("finish archive"));
    return {};
  }

  // A directory entry named `rel` below the root, with `like`'s times.
  Result<void> Directory(const std::string& rel, const struct stat& like) {
    // Only the mode and size are replaced; the times come from `like`. The size must be 0 because
    // no data follows a directory's header.
    struct stat st = like;
    st.st_mode = S_IFDIR | 0755;
    st.st_size = 0;
    return Header(rel, st);
  }

  // The regular file `path` as `rel` below the root.
  Result<void> File(const std::string& path, const std::string& rel) {
    // Open before the header, so an unreadable file leaves no empty entry.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("open " + path + ": " + Errno());
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The stat is taken from the open descriptor, not the path, so the size in the header belongs
    // to the very file that CopyFile reads.
    if (::fstat(fd, &st) != 0) return Fail("stat " + path + ": " + Errno());
    if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
    QL_CHECK(Header(rel, st));
    return CopyFile(path, fd, st.st_size);
  }

 private:
  // The sink's own error wins over libarchive's text, which may be null and then gets a fixed
  // message.
  std::string Cause() const {
    if (ctx_.failure) return ctx_.failure->message();
    const char* text = Ar().error_string(archive_);
    return text != nullptr ? text : "unknown archive error";
  }
  std::string ArchiveError(std::string_view context) const { return std::string(context) + ": " + Cause(); }

  Result<void> Header(const std::string& rel, const struct stat& st) {
    std::unique_ptr<archive_entry, decltype(LibArchive::entry_free)> entry(Ar().entry_new(), Ar().entry_free);
    Ar().entry_copy_stat(entry.get(), &st);
    // The root directory itself has an empty `rel` and gets the bare root name; "data/quenlark.db"
    // becomes "quenlark-backup/data/quenlark.db".
    const std::string name = rel.empty() ? std::string(kBackupRoot) : std::string(kBackupRoot) + "/" + rel;
    Ar().entry_copy_pathname(entry.get(), name.c_str());
    // libarchive's codes are negative and fall with severity, so a mere warning passes and only
    // worse results fail.
    if (Ar().write_header(archive_, entry.get()) < ARCHIVE_WARN) return Fail(ArchiveError("write tar header"));
    return {};
  }

  // Copies exactly the size stated in the header: a file that grows while it
  // is read is cut there, one that shrinks is padded with zeros, so the tar
  // stream stays well-formed.
  Result<void> CopyFile(const std::string& path, int fd, off_t size) {
    char buffer[64 * 1024];
    off_t left = size;
    while (left > 0) {
      // Never asks for more than the header still owes. A file of 100000 bytes is read as 65536
      // and then 34464, if each read is filled.
      const size_t want = static_cast<size_t>(std::min<off_t>(left, sizeof buffer));
      ssize_t n = ::read(fd, buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("copy " + path + ": " + Errno());
      // End of file came before the stated size. A block of zeros stands in for the missing bytes,
      // and the loop repeats this until `left` reaches 0.
      if (n == 0) {
        std::memset(buffer, 0, want);
        n = static_cast<ssize_t>(want);
      }
      if (Ar().write_data(archive_, buffer, static_cast<size_t>(n)) < 0) return Fail("copy " + path + ": " + Cause());
      left -= n;
    }
    return {};
  }

  SinkContext ctx_;
  struct archive* archive_ = nullptr;
};

// The regular files directly in `dir`, in lexical order; none when it is missing.
Result<std::vector<std::string>> RegularFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // errno is tested directly after opendir, before another call can change it.
    if (errno == ENOENT) return names;
    return Fail("open " + dir + ": " + Errno());
  }
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    const std::string name = e->d_name;
    // lstat does not follow symbolic links, so links are left out along with directories, "." and
    // "..". An entry that cannot be examined is skipped too.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<void> WriteBackup(const BackupContents& contents, const ChunkSink& sink, const std::string& temp_dir) {
  QL_CHECK(LoadLibArchive());
  // Done before anything is created, so a missing database is reported by its path. The same stat
  // later supplies the times of the directory entries.
  struct stat db_stat {};
  if (::stat(contents.databaseFile.c_str(), &db_stat) != 0) {
    return Fail("open " + contents.databaseFile + ": " + Errno());
  }
  std::string snapshot = TempTemplate(temp_dir, "snapshot");
  // mkstemp writes the unique name into `snapshot` itself, so the remover below must copy the path
  // after this call.
  const int fd = ::mkstemp(snapshot.data());
  if (fd < 0) return Fail("create snapshot file: " + Errno());
  ::close(fd);
  // Declared before the writer and thus destroyed after it; the snapshot goes away on every return
  // from here on.
  struct Remover {
    std::string path;
    ~Remover() {
      ::unlink(path.c_str());
      ::unlink((path + "-journal").c_str());
    }
  } remover{snapshot};
  // Up to the writer's Open nothing reaches the sink, so a failed snapshot or picture listing
  // leaves the output empty.
  QL_CHECK_WRAP("snapshot database", CopyDatabase(contents.databaseFile, snapshot));
  const auto pictures = QL_TRY(RegularFiles(contents.brandingDir));

  BackupWriter writer(sink);
  QL_CHECK(writer.Open());
  QL_CHECK(writer.Directory("", db_stat));
  QL_CHECK(writer.Directory("config", db_stat));
  QL_CHECK(writer.File(contents.configFile, std::string(kConfigEntry)));
  QL_CHECK(writer.Directory("data", db_stat));
  QL_CHECK(writer.File(snapshot, std::string(kDatabaseEntry)));
  if (!pictures.empty()) {
    QL_CHECK(writer.Directory(std::string(kBrandingEntry), db_stat));
    for (const auto& name : pictures) {
      QL_CHECK(writer.File(contents.brandingDir + "/" + name, std::string(kBrandingEntry) + "/" + name));
    }
  }
  return writer.Close();
}

}  // namespace quenlark::maintenance
