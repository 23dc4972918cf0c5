/*
 * Opens a gzip-compressed tar through libarchive and writes its entries below a directory. An open
 * goes through one shared check that tells "not gzip" from "gzip without a readable tar", and the
 * resulting reader owns the library handle. ExtractTar then pulls headers one at a time, filters
 * each by name, limits and the caller's rule, and writes file data through a temporary file. The
 * library must be loaded before its function table is used, which both open methods see to.
 */
#include "maintenance/tar_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "core/logger.h"
#include "maintenance/file_util.h"
#include "maintenance/lib_archive.h"

namespace quenlark::maintenance {

namespace {

struct archive* NewReader() {
  // Only gzip and plain data, and only tar and empty input, are enabled; other formats are not
  // recognised.
  struct archive* a = Ar().read_new();
  Ar().read_support_filter_gzip(a);
  Ar().read_support_format_tar(a);
  // An empty tar stream is an archive without entries, not an error.
  Ar().read_support_format_empty(a);
  return a;
}

std::string ErrorText(struct archive* a) {
  const char* text = Ar().error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

std::string Errno() { return std::strerror(errno); }

// Writes the current entry's data to `target` through a temporary file in
// the same directory and renames it into place. Returns the text of the
// failure and whether it happened while creating (true) or writing.
struct WriteFailure {
  // Picks the caller's log text in ExtractTar. A failed final rename also counts as creating,
  // since it is the target name that could not be made.
  bool creating;
  std::string text;
};

std::optional<WriteFailure> WriteEntryFile(struct archive* a, const std::string& target, unsigned mode) {
  // Beside the target, so that the rename stays within one file system. mkstemp replaces the six X
  // with a unique suffix and creates the file for its owner alone until fchmod sets the entry's
  // mode.
  std::string temp = target + ".quenlark-tmp-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return WriteFailure{true, "open " + target + ": " + Errno()};
  bool keep_temp = false;
  struct Cleanup {
    const std::string& path;
    bool& keep;
    ~Cleanup() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{temp, keep_temp};

  char buffer[64 * 1024];
  for (;;) {
    const la_ssize_t n = Ar().read_data(a, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return WriteFailure{false, ErrorText(a)};
    }
    // write may take fewer bytes than offered: if 40000 of 65536 are taken, the next round offers
    // the remaining 25536.
    for (la_ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        std::string text = "write " + target + ": " + Errno();
        ::close(fd);
        return WriteFailure{false, std::move(text)};
      }
      done += w;
    }
  }
  // Permission bits only: set-id bits from an archive are never applied.
  if (::fchmod(fd, mode & 0777) != 0 || ::close(fd) != 0) {
    return WriteFailure{false, "close " + target + ": " + Errno()};
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return WriteFailure{true, "open " + target + ": " + Errno()};
  }
  // After the rename the temporary name no longer exists, so there is nothing to clean up.
  keep_temp = true;
  return std::nullopt;
}

}  // namespace

// The source is left with null, so the handle is freed once, by its new owner.
TarGzReader::TarGzReader(TarGzReader&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}

TarGzReader& TarGzReader::operator=(TarGzReader&& other) noexcept {
  // Without this test a self-assignment would free the handle and then keep the dangling pointer.
  if (this != &other) {
    if (archive_ != nullptr) Ar().read_free(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
  }
  return *this;
}

TarGzReader::~TarGzReader() {
  if (archive_ != nullptr) Ar().read_free(archive_);
}

// Takes ownership of `a` at once, so callers must not free it after this call.
Result<TarGzReader> TarGzReader::Finish(struct archive* a, int open_rc) {
  TarGzReader reader(a);  // frees the archive on every way out
  // The outermost filter is the gzip decoder only when the data is gzip.
  const bool gzip = Ar().filter_count(a) > 1 && Ar().filter_code(a, 0) == ARCHIVE_FILTER_GZIP;
  if (!gzip) {
    // A plain tar opens without error, as unfiltered data, and so has no library text to report.
    return Fail(open_rc == ARCHIVE_OK ? "not a gzip stream" : ErrorText(a), ErrorKind::kInvalid);
  }
  // libarchive's codes fall with severity: a warning (-20) still gives a usable reader, a failure
  // (-25) or fatal error (-30) does not.
  if (open_rc < ARCHIVE_WARN) return Fail(ErrorText(a), ErrorKind::kCorrupt);
  return reader;
}

Result<TarGzReader> TarGzReader::OpenMemory(std::string_view bytes) {
  QL_CHECK(LoadLibArchive());
  struct archive* a = NewReader();
  return Finish(a, Ar().read_open_memory(a, bytes.data(), bytes.size()));
}

Result<TarGzReader> TarGzReader::OpenFile(const std::string& path) {
  QL_CHECK(LoadLibArchive());
  struct archive* a = NewReader();
  const int rc = Ar().read_open_filename(a, path.c_str(), 64 * 1024);
  if (rc < ARCHIVE_WARN && Ar().filter_count(a) <= 1) {
    // Not even opened: report the system's reason rather than "not gzip".
    struct stat st {};
    // A file that exists but could not be opened falls through to Finish, which reports the
    // library's text as kInvalid.
    if (::stat(path.c_str(), &st) != 0) {
      const ErrorKind kind = errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kInternal;
      std::string text = "open " + path + ": " + Errno();
      Ar().read_free(a);
      return Fail(std::move(text), kind);
    }
  }
  return Finish(a, rc);
}

Result<int64_t> ExtractTar(TarGzReader& reader, const ExtractRules& rules) {
  struct archive* a = reader.raw();
  const Logger& log = DefaultLog();
  int64_t files = 0;
  uint64_t total_bytes = 0;
  size_t entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = Ar().read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Fail(ErrorText(a));
    // Counted before any filter, so skipped entries count as well. With a limit of 2000 the 2000th
    // entry passes and the 2001st ends the extraction.
    if (rules.max_entries > 0 && ++entries > rules.max_entries) {
      return Fail("it holds more than " + std::to_string(rules.max_entries) + " entries", ErrorKind::kInvalid);
    }

    const char* raw_name = Ar().entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto slash = name.find('/');
    // "backup/config/x" becomes "config/x", and a name without a slash is kept whole. The view
    // points into `name`, which lives until the end of this round. The top directory itself,
    // "backup/", leaves nothing and is passed over below.
    const std::string_view stripped =
        slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
    if (stripped.empty() || stripped == ".") continue;

    const auto target = JoinInside(rules.dir, stripped);
    if (!target) {
      log.Warn(rules.traversal_msg, {{"path", name}});
      continue;
    }
    const auto type = Ar().entry_filetype(entry);
    if (type == AE_IFREG && rules.max_total_bytes > 0) {
      // The declared size is added before the caller's skip rule is asked, and a negative one
      // counts as 0. A total equal to the limit is still accepted.
      total_bytes += static_cast<uint64_t>(std::max<la_int64_t>(Ar().entry_size(entry), 0));
      if (total_bytes > rules.max_total_bytes) {
        return Fail("its files hold more than " + std::to_string(rules.max_total_bytes >> 20) + " MiB",
                    ErrorKind::kInvalid);
      }
    }
    const unsigned mode = Ar().entry_mode(entry) & 07777;
    // An entry left unread costs nothing more here: the next header call passes over its data.
    if (rules.skip && rules.skip(stripped, mode)) continue;

    if (type == AE_IFREG) {
      const std::string parent = std::filesystem::path(*target).parent_path().string();
      // With no message set, the failure is left to WriteEntryFile, which then cannot create its
      // file and reports that.
      if (auto made = MakeDirs(parent, 0755); !made && !rules.mkdir_failed_msg.empty()) {
        log.Error(rules.mkdir_failed_msg, {{"path", parent}, {"error", made.error().message()}});
        continue;
      }
      if (auto failure = WriteEntryFile(a, *target, mode)) {
        log.Error(failure->creating ? rules.create_failed_msg : rules.write_failed_msg,
                  {{"path", *target}, {"error", failure->text}});
        // One failed file does not end the extraction; it is logged and missing from the returned
        // count.
        continue;
      }
      ++files;
    } else if (type == AE_IFDIR) {
      // Directories get 0755 whatever mode the archive gives them.
      if (auto made = MakeDirs(*target, 0755); !made && !rules.mkdir_failed_msg.empty()) {
        log.Error(rules.mkdir_failed_msg, {{"path", *target}, {"error", made.error().message()}});
      }
    }
  }
  return files;
}

}  // namespace quenlark::maintenance
