// Over-the-air updates from a public storage bucket. The bucket holds a
// manifest ("<storage>/manifest.json") listing releases, each with one
// gzip-compressed tar bundle per board and its SHA-256. The updater checks
// for a newer release, installs a chosen one (download, verify, keep a copy
// of the executable as "quenlark.prev", extract over the installation
// directory, restart the service) and rolls back to the kept copy.
//
// Safety: the manifest and the bundle are fetched only over https with the
// server's certificate verified (plain http only from a loopback host, for
// local testing), with connect and stall time-outs; the bundle is extracted
// only after its SHA-256 matches the manifest.
//
// Thread-safety: every method may be called from any thread. mu_ guards
// progress_ and busy_ and is held only to read or write them, never across
// network or file work. One installation runs at a time; CheckUpdate and
// Rollback take no lock and may run during one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/json_text.h"
#include "core/result.h"
#include "core/thread_annotations.h"
#include "maintenance/http_fetch.h"

namespace quenlark::maintenance {

struct UpdateFileInfo {
  std::string url;     // relative to the storage base, no leading "/"
  std::string sha256;  // 64 lower-case hexadecimal digits
  // The bundle's size: a download stops as soon as it would pass it, and
  // must end with exactly this many bytes. A bundle without one (0) is not
  // installed.
  int64_t size = 0;
};

struct UpdateBoardBundle {
  std::optional<UpdateFileInfo> update;
  std::optional<UpdateFileInfo> image;  // read, not used
};

struct UpdateReleaseInfo {
  std::string date;
  std::string changelog;
  std::string minVersion;
  std::map<std::string, UpdateBoardBundle> bundles;
};

struct UpdateManifest {
  std::string latest;
  std::map<std::string, UpdateReleaseInfo> releases;
};

// Decodes a manifest; members not listed are ignored, a member of the wrong
// JSON type is an error.
[[nodiscard]] Result<UpdateManifest> ParseManifest(std::string_view text);

struct UpdateInfo {
  bool available = false;
  std::string currentVersion;
  std::string latestVersion;  // omitted from JSON when empty
  std::string changelog;      // omitted when empty
  int64_t bundleSize = 0;     // omitted when 0
  std::string error;          // omitted when empty
  bool noServer = false;      // none configured: "updateServer": false, else omitted
};
Json ToJson(const UpdateInfo& info);

struct UpdateProgress {
  std::string status;
  double percent = 0;
  std::string message;
  std::string error;  // omitted when empty
};
Json ToJson(const UpdateProgress& progress);

// Major, minor, patch of a version text: one leading "v" dropped, at most
// three "."-separated parts, each cut at its first "-", its leading decimal
// integer read (0 when none). "v1.2.3-beta" -> 1,2,3; "2.0" -> 2,0,0.
struct VersionNumbers {
  int64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const VersionNumbers&, const VersionNumbers&) = default;
};
VersionNumbers ParseVersion(std::string_view version);

// True when `current` is empty or "dev", or `candidate` is a higher version.
bool isNewer(std::string_view candidate, std::string_view current);

// The board name for the device-tree model file (production:
// "/proc/device-tree/model"): "rpi", "orangepizero3", "orangepione" or
// "unknown". A failed read logs Warn "updater: board detection failed,
// using unknown" and gives "unknown".
std::string DetectBoardName(const std::string& model_file);

struct UpdaterOptions {
  std::string currentVersion;  // production: kVersion of core/version.h
  std::string board;
  std::string cloudUrl;  // cloud.supabaseUrl
  std::string bucket;     // "updates"
  std::string installDir = "/opt/quenlark";
  std::string tempDir = "/tmp";  // where the bundle is downloaded
  std::string initScript = "/etc/init.d/quenlark";
  FetchLimits limits;
};

// Which releases an installation accepts: only a newer one than the
// running version, or (the owner asked for a rollback) any.
enum class VersionRule { kNewerOnly, kOlderToo };

// The check's and the install's error when no update server is configured
// (an empty cloud URL): nothing is fetched.
inline constexpr std::string_view kNoUpdateServer = "There is no update server set";

class Updater {
 public:
  // No network access. `runner` restarts the service (production: a
  // ProcessRunner without a time limit) and must outlive the updater.
  Updater(UpdaterOptions options, CommandRunner& runner);

  // Never fails: every problem is reported in the record's `error`.
  UpdateInfo CheckUpdate() const;

  // Installs the release `version` of the manifest for this board and
  // restarts the service. Error "update already in progress" while another
  // installation runs (progress untouched); every other failure sets the
  // progress to "error", logs "updater: <message>" and returns the message,
  // among them a version that `rule` refuses (NotNewerError), a bundle
  // without a declared size, one larger than the free space of the temporary
  // directory, a download that passes its declared size (stopped there) or
  // ends short of it. The downloaded file is removed on every way out.
  [[nodiscard]] Result<void> InstallUpdate(const std::string& version, VersionRule rule = VersionRule::kNewerOnly)
      QL_EXCLUDES(mu_);
  // Why `rule` refuses `version` on this machine, or "" when it accepts it.
  std::string VersionRefusal(const std::string& version, VersionRule rule) const;

  UpdateProgress Progress() const QL_EXCLUDES(mu_);

  // Moves "quenlark.prev" over "quenlark" and restarts the service. Errors:
  // "no previous version to rollback to", "rollback rename: <cause>", the
  // restart's error.
  [[nodiscard]] Result<void> Rollback() const;

  const std::string& board() const { return options_.board; }
  const std::string& currentVersion() const { return options_.currentVersion; }
  const std::string& manifestURL() const { return manifest_url_; }

 private:
  struct ManifestFetch {
    long status = 0;
    Result<UpdateManifest> manifest;  // the decoding (or reading) failure
  };
  // Error: the request got no answer.
  [[nodiscard]] Result<ManifestFetch> fetchManifest() const;
  void setProgress(std::string status, double percent, std::string message) QL_EXCLUDES(mu_);
  std::unexpected<Error> fail(std::string message) QL_EXCLUDES(mu_);
  [[nodiscard]] Result<void> install(const std::string& version, VersionRule rule) QL_EXCLUDES(mu_);
  [[nodiscard]] Result<void> extractBundle(const std::string& path) const;
  void backupBinary() const;
  [[nodiscard]] Result<void> restartService() const;

  const UpdaterOptions options_;
  CommandRunner& runner_;
  const std::string storage_base_;
  const std::string manifest_url_;

  mutable Mutex mu_;
  UpdateProgress progress_ QL_GUARDED_BY(mu_);
  bool busy_ QL_GUARDED_BY(mu_) = false;
};

}  // namespace quenlark::maintenance
