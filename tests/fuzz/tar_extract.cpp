// The tar.gz extraction of backups and update bundles, into a fresh
// directory per input. An input that is already gzip is read as it is;
// anything else is taken as tar bytes and compressed first, so that the
// fuzzer reaches the tar headers. Properties:
//  - data that is not gzip is refused as invalid;
//  - nothing is written beside the target directory; inside it there are
//    only directories and regular files (no links, devices or leftovers of
//    the temporary names), no file keeps a set-id bit, and the files hold
//    no more than the limit;
//  - the extraction reports at least as many files as it left.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/logger.h"
#include "fuzz/fuzz_support.h"
#include "maintenance/tar_extract.h"

namespace {

namespace fs = std::filesystem;
using quenlark::fuzz::Require;

constexpr uint64_t kMaxTotalBytes = 1 << 20;

bool IsGzip(std::string_view bytes) { return bytes.starts_with("\x1f\x8b"); }

// `bytes` as one gzip stream, through libarchive's writer.
std::string Gzip(std::string_view bytes) {
  std::string out(bytes.size() + bytes.size() / 8 + 1024, '\0');
  size_t used = 0;
  struct archive* a = archive_write_new();
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "data");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
  const bool ok = archive_write_add_filter_gzip(a) == ARCHIVE_OK && archive_write_set_format_raw(a) == ARCHIVE_OK &&
                  archive_write_set_bytes_per_block(a, 0) == ARCHIVE_OK &&
                  archive_write_open_memory(a, out.data(), out.size(), &used) == ARCHIVE_OK &&
                  archive_write_header(a, entry) == ARCHIVE_OK &&
                  archive_write_data(a, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size()) &&
                  archive_write_close(a) == ARCHIVE_OK;
  const char* error = ok ? nullptr : archive_error_string(a);
  Require(ok, "compress the input", error != nullptr ? error : "");
  archive_entry_free(entry);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Checks what the extraction left under `base` (which holds only `root`).
void CheckTree(const fs::path& base, const fs::path& root, const quenlark::Result<int64_t>& extracted) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    Require(it->path() == root, "nothing is written beside the target directory", it->path().string());
  }
  Require(!ec, "list the directory holding the target", ec.message());

  uint64_t files = 0;
  uint64_t bytes = 0;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st {};
    Require(::lstat(path.c_str(), &st) == 0, "stat an extracted entry", path);
    Require(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), "only directories and regular files are extracted", path);
    Require(path.find(".quenlark-tmp-") == std::string::npos, "no temporary file is left", path);
    if (S_ISREG(st.st_mode)) {
      Require((st.st_mode & 07000) == 0, "no set-id or sticky bit is applied", path);
      ++files;
      bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  Require(!ec, "walk the target directory", ec.message());
  Require(bytes <= kMaxTotalBytes, "the extracted files stay within the limit", std::to_string(bytes));
  Require(!fs::exists(root / "manifest.json", ec), "a skipped entry is not written");
  if (extracted) {
    Require(static_cast<uint64_t>(*extracted) >= files, "every file left is counted",
            std::to_string(*extracted) + " < " + std::to_string(files));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlark;
  using namespace quenlark::fuzz;
  using maintenance::ExtractRules;
  using maintenance::TarGzReader;
  static const bool ready = (QuietCheckedLogs(), true);
  (void)ready;

  const std::string_view input = AsText(data, size);
  if (!IsGzip(input)) {
    auto raw = TarGzReader::OpenMemory(input);
    Require(!raw && raw.error().Is(ErrorKind::kInvalid), "data that is not gzip is refused as invalid");
  }
  const std::string wrapped = IsGzip(input) ? std::string() : Gzip(input);
  auto reader = TarGzReader::OpenMemory(IsGzip(input) ? input : std::string_view(wrapped));
  if (!reader) {
    Require(reader.error().Is(ErrorKind::kInvalid) || reader.error().Is(ErrorKind::kCorrupt),
            "an unreadable archive is invalid or corrupt", reader.error().message());
    return 0;
  }

  std::string base = ScratchDir() + "/extract-XXXXXX";
  Require(::mkdtemp(base.data()) != nullptr, "make a fresh directory");
  const fs::path root = fs::path(base) / "root";
  Require(::mkdir(root.c_str(), 0755) == 0, "make the target directory");

  const ExtractRules rules{
      .dir = root.string(),
      .skip = [](std::string_view stripped, unsigned) { return stripped == "manifest.json"; },
      .traversal_msg = "fuzz: skipping path traversal",
      .create_failed_msg = "fuzz: create file failed",
      .write_failed_msg = "fuzz: write failed",
      .mkdir_failed_msg = "fuzz: mkdir failed",
      .max_total_bytes = kMaxTotalBytes,
  };
  const auto extracted = maintenance::ExtractTar(*reader, rules);
  CheckTree(base, root, extracted);

  std::error_code ec;
  fs::remove_all(base, ec);
  Require(!ec, "remove the extraction", ec.message());
  return 0;
}
