// Reading a gzip-compressed tar archive and laying its files over an
// installation directory: the one extraction used by the restore of a
// backup and by the installation of an update bundle.
//
// Each entry name loses its first component (up to and including the first
// "/"); what is left is placed under the directory. Entries that would land
// outside the directory are skipped with a warning; links, devices and other
// special entries are skipped silently. A regular file is written under a
// temporary name beside its target and renamed over it, so a running
// executable (which Linux refuses to open for writing) can be replaced and a
// half-written file never takes the place of a good one.
//
// Thread-safety: a TarGzReader belongs to one thread; ExtractTar has no
// shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

struct archive;

namespace quenlark::maintenance {

class TarGzReader {
 public:
  // Opens the archive held in `bytes` (which must outlive the reader).
  // Errors by kind: kInvalid when the data does not start a gzip stream;
  // kCorrupt when the gzip stream holds no readable tar archive (the text
  // says why); OpenFile also kNotFound/kInternal when the file cannot be
  // opened at all.
  [[nodiscard]] static Result<TarGzReader> OpenMemory(std::string_view bytes);
  [[nodiscard]] static Result<TarGzReader> OpenFile(const std::string& path);

  TarGzReader(TarGzReader&&) noexcept;
  TarGzReader& operator=(TarGzReader&&) noexcept;
  ~TarGzReader();

  struct archive* raw() const { return archive_; }

 private:
  explicit TarGzReader(struct archive* a) : archive_(a) {}
  static Result<TarGzReader> Finish(struct archive* a, int open_rc);
  struct archive* archive_ = nullptr;
};

// Which entries to skip beyond the common rules, and the log lines of one
// caller (the texts differ between restore and update).
struct ExtractRules {
  std::string dir;  // the target directory, clean and absolute
  // Extra skip rule on the stripped name and the entry's mode bits.
  std::function<bool(std::string_view stripped, unsigned mode)> skip;
  std::string traversal_msg;     // Warn, with "path" = the entry's name
  std::string create_failed_msg; // Error, with "path" and "error"
  std::string write_failed_msg;  // Error, with "path" and "error"
  // Error with "path" and "error" when a directory cannot be made; empty:
  // a failed directory is not reported (the file creation then fails).
  std::string mkdir_failed_msg;
  // The most the regular files of the whole archive may hold, skipped ones
  // included (0: no limit): a small compressed upload must not fill the
  // card. Exceeding it ends the extraction with a kInvalid error.
  uint64_t max_total_bytes = 0;
  // The most entries of any kind the archive may hold (0: no limit); past
  // it the extraction ends with a kInvalid error.
  size_t max_entries = 0;
};

// Extracts every entry; returns the number of regular files written. A
// failure to read the next entry ends the extraction with that error (files
// written so far stay). Logs through the default logger.
[[nodiscard]] Result<int64_t> ExtractTar(TarGzReader& reader, const ExtractRules& rules);

}  // namespace quenlark::maintenance
