/*
 * Finds out from a manifest on the update server whether a newer release fits this board, installs
 * a chosen release, and can bring back the previous binary. An installation fetches the manifest,
 * downloads the bundle to a temporary file while hashing it, compares size and checksum, saves the
 * current binary, unpacks over the installation directory and restarts the service. Each stage
 * publishes its progress, which other threads can read meanwhile. One mutex guards that progress
 * and the flag that admits a single installation at a time.
 */
#include "maintenance/updater.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>

#include "core/hex.h"
#include "core/temp_files.h"
#include "core/json_body.h"
#include "core/logger.h"
#include "core/number.h"
#include "hardware/board.h"
#include "maintenance/file_util.h"
#include "maintenance/tar_extract.h"

namespace quenlark::maintenance {

namespace {

// The first snprintf only measures, without the terminating null. For "manifest returned %ld" and
// 404 it gives 21, so 22 bytes are reserved, filled, and cut back to 21.
std::string Format(const char* format, auto... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Manifest decoding, by the rules of every JSON object we read: a missing
// or null member keeps its zero value, a member of another JSON type is an
// error naming it.
Result<std::optional<UpdateFileInfo>> ReadFile(JsonBody& object, const char* key) {
  // Stays empty when the key is absent, which CheckUpdate and install read as "no bundle for this
  // board".
  std::optional<UpdateFileInfo> file;
  object.Object(key, [&](const Json& value) -> Result<void> {
    JsonBody member(value);
    UpdateFileInfo read;
    member.Text("url", read.url);
    member.Text("sha256", read.sha256);
    member.Int("size", read.size);
    // The reads above are tested together here, and `file` is set only after all of them
    // succeeded, so a half-decoded description never gets out.
    if (!member.ok()) return Fail(member.error());
    file = std::move(read);
    return {};
  });
  if (!object.ok()) return Fail(object.error());
  return file;
}

Result<UpdateReleaseInfo> ReadRelease(const Json& value) {
  JsonBody object(value);
  UpdateReleaseInfo release;
  object.Text("date", release.date);
  object.Text("changelog", release.changelog);
  object.Text("minVersion", release.minVersion);
  object.Object("bundles", [&](const Json& bundles) -> Result<void> {
    // One malformed bundle fails the whole manifest, even when it belongs to another board; the
    // wrapped error names the board.
    for (const auto& [board, bundle] : bundles.items()) {
      JsonBody files(bundle);
      UpdateBoardBundle entry;
      entry.update = QL_TRY_WRAP("bundle " + board, ReadFile(files, "update"));
      entry.image = QL_TRY_WRAP("bundle " + board, ReadFile(files, "image"));
      release.bundles[board] = std::move(entry);
    }
    return {};
  });
  if (!object.ok()) return Fail(object.error());
  return release;
}

// Finishes the digest, so it can be called once per context. SHA-256 yields 32 bytes, which make
// 64 hex digits.
std::string HexDigest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  return HexEncode(std::span<const unsigned char>(digest, length));
}

// Reads the number a version part starts with: "2-rc1" is cut at the hyphen and gives 2, "3.4"
// stops at the dot and gives 3, and a part without leading digits gives 0.
int64_t LeadingInt(std::string_view part) {
  part = part.substr(0, part.find('-'));
  size_t end = 0;
  if (end < part.size() && (part[end] == '+' || part[end] == '-')) ++end;
  while (end < part.size() && part[end] >= '0' && part[end] <= '9') ++end;
  return ParseInteger(part.substr(0, end)).value_or(0);
}

}  // namespace

Result<UpdateManifest> ParseManifest(std::string_view text) {
  JsonBody doc(text);
  UpdateManifest manifest;
  doc.Text("latest", manifest.latest);
  doc.Object("releases", [&](const Json& releases) -> Result<void> {
    for (const auto& [version, release] : releases.items()) {
      // The version is added to the error here, around the board that ReadRelease may already have
      // named.
      manifest.releases[version] = QL_TRY_WRAP("release " + version, ReadRelease(release));
    }
    return {};
  });
  if (!doc.ok()) return Fail(doc.error());
  return manifest;
}

// Empty texts and a zero size are left out, so a client must take a missing key as "nothing to
// tell". "updateServer" is written only as false; its absence means a server is configured.
Json ToJson(const UpdateInfo& info) {
  Json out = Json::object();
  out["available"] = info.available;
  out["currentVersion"] = info.currentVersion;
  if (!info.latestVersion.empty()) out["latestVersion"] = info.latestVersion;
  if (!info.changelog.empty()) out["changelog"] = info.changelog;
  if (info.bundleSize != 0) out["bundleSize"] = info.bundleSize;
  if (!info.error.empty()) out["error"] = info.error;
  if (info.noServer) out["updateServer"] = false;
  return out;
}

Json ToJson(const UpdateProgress& progress) {
  Json out = Json::object();
  out["status"] = progress.status;
  out["percent"] = progress.percent;
  out["message"] = progress.message;
  if (!progress.error.empty()) out["error"] = progress.error;
  return out;
}

// "v1.4.2-rc1" gives 1, 4, 2 and "1.5" gives 1, 5, 0. A suffix after the hyphen has no weight, so
// a release candidate and its final release compare as equal.
VersionNumbers ParseVersion(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3 && !version.empty(); ++i) {
    // The third part keeps any further dots; its leading number is all that counts.
    const auto dot = i < 2 ? version.find('.') : std::string_view::npos;
    parts[i] = LeadingInt(version.substr(0, dot));
    // No dot left: the parts not reached keep their zero.
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

// A build without a version, or one called "dev", counts as older than everything. Otherwise the
// parts are compared as numbers, so 1.10.0 is newer than 1.9.3, and equal versions are not newer.
bool isNewer(std::string_view candidate, std::string_view current) {
  if (current.empty() || current == "dev") return true;
  return ParseVersion(candidate) > ParseVersion(current);
}

// A model that cannot be read is only logged; the caller gets a usable name either way.
std::string DetectBoardName(const std::string& model_file) {
  auto model = ReadDeviceTreeModel(model_file);
  if (!model) {
    DefaultLog().Warn("updater: board detection failed, using unknown", {{"error", model.error().message()}});
    return "unknown";
  }
  return BoardNameForSoC(SocForModel(*model));
}

// The addresses are built from options_, not from the parameter, which has been moved from by
// then. They rely on options_ being declared before storage_base_, and that before manifest_url_,
// because members are initialised in declaration order.
Updater::Updater(UpdaterOptions options, CommandRunner& runner)
    : options_(std::move(options)),
      runner_(runner),
      storage_base_(options_.cloudUrl + "/storage/v1/object/public/" + options_.bucket),
      manifest_url_(storage_base_ + "/manifest.json") {}

// Failures come in two layers: the outer result fails when the request itself did, the inner
// `manifest` when the body could not be read or decoded. The status is handed on unjudged.
Result<Updater::ManifestFetch> Updater::fetchManifest() const {
  std::string body;
  auto outcome = Fetch(manifest_url_, options_.limits, nullptr, [&](std::string_view bytes) -> Result<void> {
    body.append(bytes);
    return {};
  });
  if (!outcome) return std::unexpected(outcome.error());
  ManifestFetch fetched{outcome->status, UpdateManifest{}};
  if (outcome->body_error) {
    fetched.manifest = std::unexpected(*outcome->body_error);
  } else {
    fetched.manifest = ParseManifest(body);
  }
  return fetched;
}

UpdateInfo Updater::CheckUpdate() const {
  UpdateInfo info;
  info.currentVersion = options_.currentVersion;
  if (options_.cloudUrl.empty()) {
    info.error = std::string(kNoUpdateServer);
    info.noServer = true;
    return info;
  }
  auto fetched = fetchManifest();
  if (!fetched) {
    info.error = "failed to fetch manifest: " + fetched.error().message();
    return info;
  }
  // Looked at before the manifest, so that a refused request is reported by its status and not as
  // unreadable JSON.
  if (fetched->status != 200) {
    info.error = Format("manifest returned %ld", fetched->status);
    return info;
  }
  if (!fetched->manifest) {
    info.error = "invalid manifest: " + fetched->manifest.error().message();
    return info;
  }
  const UpdateManifest& manifest = *fetched->manifest;
  // Filled in before the comparison, so the caller learns the latest version even when it is
  // already installed.
  info.latestVersion = manifest.latest;
  if (!isNewer(manifest.latest, options_.currentVersion)) return info;
  auto release = manifest.releases.find(manifest.latest);
  if (release == manifest.releases.end()) {
    info.error = "release " + manifest.latest + " not found in manifest";
    return info;
  }
  const std::string& min_version = release->second.minVersion;
  // The installed version must be at least the release's minimum: with a minimum of 1.3.0, an
  // installed 1.2.9 is refused and 1.3.0 is accepted.
  if (!min_version.empty() && isNewer(min_version, options_.currentVersion)) {
    info.error = "requires v" + min_version + " or later (you have v" + options_.currentVersion + "); please reflash";
    return info;
  }
  auto bundle = release->second.bundles.find(options_.board);
  if (bundle == release->second.bundles.end() || !bundle->second.update) {
    info.error = "no update bundle for board " + options_.board + " in release " + manifest.latest;
    return info;
  }
  // Reached only when every check has passed; all earlier returns leave it false, with or without
  // an error text.
  info.available = true;
  info.changelog = release->second.changelog;
  info.bundleSize = bundle->second.update->size;
  return info;
}

UpdateProgress Updater::Progress() const {
  MutexLock lock(mu_);
  return progress_;
}

// The empty last member clears the error that an earlier failed run left behind.
void Updater::setProgress(std::string status, double percent, std::string message) {
  MutexLock lock(mu_);
  progress_ = UpdateProgress{std::move(status), percent, std::move(message), ""};
}

// Publishes, logs and returns the same message, so a failed step in install needs just one return.
// The lock is released before the logging.
std::unexpected<Error> Updater::fail(std::string message) {
  {
    MutexLock lock(mu_);
    progress_ = UpdateProgress{"error", 0, message, message};
  }
  DefaultLog().Error("updater: " + message);
  return Fail(std::move(message));
}

// An empty text means the installation may go on. With 1.4.2 installed, both 1.4.2 and 1.4.0 are
// refused unless the rule is kOlderToo.
std::string Updater::VersionRefusal(const std::string& version, VersionRule rule) const {
  if (rule == VersionRule::kOlderToo || isNewer(version, options_.currentVersion)) return "";
  return "version " + version + " is not newer than the installed v" + options_.currentVersion +
         "; installing it is a rollback and must be asked for as one";
}

Result<void> Updater::InstallUpdate(const std::string& version, VersionRule rule) {
  {
    MutexLock lock(mu_);
    // A second caller is turned away without touching progress_, which still describes the running
    // installation.
    if (busy_) return Fail("update already in progress", ErrorKind::kUnavailable);
    busy_ = true;
  }
  // Runs without the lock: setProgress and fail take mu_ themselves, and Progress must be able to
  // answer during a long download.
  auto result = install(version, rule);
  MutexLock lock(mu_);
  busy_ = false;
  return result;
}

Result<void> Updater::install(const std::string& version, VersionRule rule) {
  if (options_.cloudUrl.empty()) return fail(std::string(kNoUpdateServer));
  setProgress("checking", 1, "Fetching manifest...");
  auto fetched = fetchManifest();
  if (!fetched) return fail("failed to fetch manifest: " + fetched.error().message());
  // The status is not looked at here: a refused request shows as an unreadable manifest.
  if (!fetched->manifest) return fail("invalid manifest: " + fetched->manifest.error().message());
  const UpdateManifest& manifest = *fetched->manifest;
  auto release = manifest.releases.find(version);
  if (release == manifest.releases.end()) return fail("version " + version + " not found in manifest");
  auto bundle = release->second.bundles.find(options_.board);
  if (bundle == release->second.bundles.end() || !bundle->second.update) {
    return fail("no update bundle for board " + options_.board);
  }
  const UpdateFileInfo& file = *bundle->second.update;
  if (const std::string refusal = VersionRefusal(version, rule); !refusal.empty()) return fail(refusal);
  // Must come before the free space test, where a negative size would turn into a huge unsigned
  // number.
  if (file.size <= 0) return fail("the manifest declares no size for the bundle");
  // The download stops at the declared size, so that is all the room it needs.
  struct statvfs space {};
  if (::statvfs(options_.tempDir.c_str(), &space) != 0) {
    return fail("free space of " + options_.tempDir + ": " + std::strerror(errno));
  }
  // Widened before multiplying: 2000000 free blocks of 4096 bytes are 8192000000 bytes, which does
  // not fit in 32 bits.
  const auto free_bytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
  if (static_cast<uint64_t>(file.size) > free_bytes) {
    return fail("not enough free space for the download: it needs " + std::to_string(file.size) + " bytes, " +
                std::to_string(free_bytes) + " are free");
  }

  setProgress("downloading", 10, "Downloading update...");
  const std::string url = storage_base_ + "/" + file.url;
  DefaultLog().Info("updater: downloading", {{"url", url}, {"size", file.size}});

  std::string temp = TempTemplate(options_.tempDir, "update", ".tar.gz");
  // The 7 is the length of ".tar.gz", which mkstemps leaves alone while it fills in the unique
  // letters in front of it.
  const int fd = ::mkstemps(temp.data(), 7);
  if (fd < 0) return fail(std::string("create temp file: ") + std::strerror(errno));
  // Closes and deletes the download on every way out, after a success too. It is declared after
  // `temp`, whose name it refers to, and so is destroyed before it.
  struct TempFile {
    int fd;
    const std::string& path;
    ~TempFile() {
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
    }
  } temp_file{fd, temp};

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  int64_t copied = 0;
  auto outcome = Fetch(
      url, options_.limits, [](long status) { return status == 200; },
      [&](std::string_view bytes) -> Result<void> {
        // Tested before the piece is written: with 900 of 1000 declared bytes stored, a piece of
        // 200 is refused whole and the file never outgrows its declared size.
        if (copied + static_cast<int64_t>(bytes.size()) > file.size) {
          return Fail("the bundle is larger than its declared " + std::to_string(file.size) + " bytes");
        }
        QL_CHECK_WRAP(temp, WriteAll(fd, bytes));
        // Hashes the very pieces that were written, in the same order, so the file need not be
        // read again for its checksum.
        EVP_DigestUpdate(sha.get(), bytes.data(), bytes.size());
        copied += static_cast<int64_t>(bytes.size());
        return {};
      });
  if (!outcome) return fail("download failed: " + outcome.error().message());
  if (outcome->status != 200) return fail(Format("download returned %ld", outcome->status));
  // Closed by hand, because a delayed write error may only show up here, and the file must be
  // complete before it is unpacked.
  const int closed = ::close(fd);
  // Keeps the destructor from closing the same number again, which could by then belong to another
  // file.
  temp_file.fd = -1;
  if (outcome->body_error) return fail("download write failed: " + outcome->body_error->message());
  if (closed != 0) return fail(std::string("download write failed: ") + std::strerror(errno));
  // Caught before the checksum, so that a broken-off download is reported as such and not as a
  // mismatch.
  if (copied != file.size) {
    return fail("download ended after " + std::to_string(copied) + " of its declared " + std::to_string(file.size) +
                " bytes");
  }
  DefaultLog().Info("updater: downloaded", {{"bytes", copied}});

  setProgress("verifying", 50, "Verifying checksum...");
  const std::string digest = HexDigest(sha.get());
  // The texts are compared exactly, so the manifest's digest must use the same letter case as
  // HexEncode. Nothing in the installation directory has been changed up to this point.
  if (digest != file.sha256) return fail("checksum mismatch: expected " + file.sha256 + ", got " + digest);
  DefaultLog().Info("updater: checksum verified");

  setProgress("installing", 60, "Installing update...");
  if (auto extracted = extractBundle(temp); !extracted) return fail("extract failed: " + extracted.error().message());

  // Published before the restart: should that end this process, the lines after it are not
  // reached.
  setProgress("restarting", 90, "Restarting service...");
  if (auto restarted = restartService(); !restarted) return fail("restart failed: " + restarted.error().message());

  setProgress("done", 100, "Updated to v" + version);
  DefaultLog().Info("updater: update complete", {{"version", version}});
  return {};
}

// Keeps a single earlier binary, since each call overwrites the last copy. It copies rather than
// renames, so the current binary stays in place until the new one is renamed over it. A failure is
// only a warning and does not stop the update.
void Updater::backupBinary() const {
  const std::filesystem::path binary = std::filesystem::path(options_.installDir) / "quenlark";
  std::error_code ec;
  // With no binary installed, an existing "quenlark.prev" is left as it is.
  if (!std::filesystem::exists(binary, ec)) return;
  const auto prev = std::filesystem::path(options_.installDir) / "quenlark.prev";
  std::filesystem::copy_file(binary, prev, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) {
    std::filesystem::permissions(prev, static_cast<std::filesystem::perms>(0755),
                                 std::filesystem::perm_options::replace, ec);
  }
  if (ec) DefaultLog().Warn("updater: failed to backup binary", {{"error", ec.message()}});
}

Result<void> Updater::extractBundle(const std::string& path) const {
  auto reader = TarGzReader::OpenFile(path);
  // Anything short of a readable gzip stream fails at the gzip layer.
  if (!reader && !reader.error().Is(ErrorKind::kCorrupt)) return Wrap("gzip open", reader.error());
  // Has to run before ExtractTar, which puts the new binary over the one to be saved.
  backupBinary();
  // A gzip stream without a readable tar archive fails at its first entry.
  if (!reader) return Wrap("tar read", reader.error());

  // The skip rule matches the name left after the first component is dropped:
  // "bundle/manifest.json" is skipped, while "bundle/web/manifest.json" is installed. With no
  // directory message, a directory that cannot be made shows up as the failed creation of a file
  // in it.
  ExtractRules rules{
      .dir = CleanPath(options_.installDir),
      .skip = [](std::string_view stripped, unsigned) { return stripped == "manifest.json"; },
      .traversal_msg = "updater: skipping path traversal",
      .create_failed_msg = "updater: create file failed",
      .write_failed_msg = "updater: write failed",
      .mkdir_failed_msg = "",
  };
  auto files = ExtractTar(*reader, rules);
  if (!files) return Wrap("tar read", files.error());
  DefaultLog().Info("updater: extracted", {{"files", *files}});
  return {};
}

Result<void> Updater::restartService() const {
  struct stat st {};
  // The init script decides the way: if it exists it is run, otherwise the restart goes through
  // systemd.
  if (::stat(options_.initScript.c_str(), &st) == 0) {
    QL_CHECK(runner_.Run(options_.initScript, {"restart"}));
  } else {
    QL_CHECK(runner_.Run("systemctl", {"restart", "quenlark"}));
  }
  return {};
}

Result<void> Updater::Rollback() const {
  const auto dir = std::filesystem::path(options_.installDir);
  const std::string prev = (dir / "quenlark.prev").string();
  struct stat st {};
  if (::stat(prev.c_str(), &st) != 0) return Fail("no previous version to rollback to", ErrorKind::kNotFound);
  // The rename uses up the saved binary, so a second rollback finds none until an installation has
  // saved another. If it fails, the current binary stays in place and the service is not
  // restarted.
  if (::rename(prev.c_str(), (dir / "quenlark").c_str()) != 0) {
    return Fail(std::string("rollback rename: ") + std::strerror(errno));
  }
  return restartService();
}

}  // namespace quenlark::maintenance
