/*
 * Builds the texts of the broker's files from a BrokerFiles record and puts each on disk through a
 * temporary file and a rename. BrokerFileTexts only computes path and text pairs; WriteBrokerFiles
 * compares the first pair with what is on disk, then hands them to WriteWholeFile in reverse. The
 * functions that make user names, passwords and hashes store nothing, so the caller must keep
 * their results and put them into the record.
 */
#include "units/broker_files.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/hex.h"
#include "core/tokens.h"

namespace quenlark::units {
namespace {

// Goes both into the key derivation and into the hash text, so a verifier reading the text repeats
// the same number of rounds.
constexpr int kHashRounds = 101;
constexpr size_t kSaltBytes = 12;
constexpr size_t kHashBytes = 64;

// Four characters for every three bytes begun, padding included: 12 bytes give 16 characters, 64
// give 88. EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own
// terminator.
std::string Base64(const unsigned char* bytes, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<size_t>(std::max(written, 0)));
  return out;
}

}  // namespace

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<void> WriteWholeFile(const std::string& path, const std::string& text, unsigned mode, bool broker_group) {
  const std::string tmp = path + ".new";
  const auto failed = [&](const std::string& what) {
    // Copied first, because the unlink below may overwrite errno.
    const std::string cause = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Fail("write " + path + ": " + what + ": " + cause, ErrorKind::kUnavailable);
  };
  // O_TRUNC reuses a temporary file left by an interrupted run, and O_NOFOLLOW refuses a symbolic
  // link in its place. A newly created file stays private to its owner until the mode is set
  // below.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed("open");
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from `done`; an interrupted call
    // is simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return failed("write");
    }
    done += static_cast<size_t>(n);
  }
  // The broker reads the files again as its own user, after it dropped root.
  if (const group* broker = broker_group ? ::getgrnam("mosquitto") : nullptr; broker != nullptr) {
    (void)::fchown(fd, (uid_t)-1, broker->gr_gid);
  }
  // fchmod sets the exact mode whatever the umask is. The fsync comes before the rename so that a
  // power cut cannot leave the final name on content that never reached the disk.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    ::close(fd);
    return failed("sync");
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename");
  return {};
}

std::string CoinTopic(std::string_view user) { return std::string(kTopicRoot) + "/" + std::string(user) + "/coins"; }
std::string StatusTopic(std::string_view user) { return std::string(kTopicRoot) + "/" + std::string(user) + "/status"; }

Result<std::string> UnitUserName() {
  unsigned char bytes[4];
  QL_CHECK(RandomBytes(bytes, sizeof bytes));
  return "unit-" + HexEncode(std::span<const unsigned char>(bytes, sizeof bytes));
}

Result<std::string> NewBrokerPassword() {
  // 18 is a multiple of three, so the text comes to 24 characters with no padding.
  unsigned char bytes[18];
  QL_CHECK(RandomBytes(bytes, sizeof bytes));
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Result<std::string> BrokerPasswordHash(std::string_view password) {
  unsigned char salt[kSaltBytes];
  QL_CHECK(RandomBytes(salt, sizeof salt));
  unsigned char hash[kHashBytes];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, kHashRounds,
                        EVP_sha512(), sizeof hash, hash) != 1) {
    return Fail("hash broker password: PBKDF2 failed");
  }
  // The salt is new on each call, so hashing one password twice gives different texts. The form is
  // $7$101$, 16 salt characters, $, then 88 hash characters.
  return "$7$" + std::to_string(kHashRounds) + "$" + Base64(salt, sizeof salt) + "$" + Base64(hash, sizeof hash);
}

// The configuration must stay first: WriteBrokerFiles compares the front element and writes it
// last.
std::vector<std::pair<std::string, std::string>> BrokerFileTexts(const BrokerFiles& f) {
  const std::filesystem::path dir(f.dir);
  const std::string port = std::to_string(f.port);
  std::string conf = "# Written by quenlark from its coin-slot units; changes here are replaced.\n";
  // Plain only on loopback, for this machine's own client; the LAN only
  // through TLS.
  conf += "listener " + port + " 127.0.0.1\n";
  // An empty or loopback address would repeat or break the listener above. The certificate lines
  // must follow this listener, since Mosquitto applies them to the latest one named.
  if (!f.lanAddress.empty() && f.lanAddress != "127.0.0.1") {
    conf += "listener " + port + " " + f.lanAddress + "\n";
    conf += "certfile " + f.certFile + "\nkeyfile " + f.keyFile + "\n";
  }
  conf += "allow_anonymous false\n";
  conf += "password_file " + (dir / kPasswordFile).string() + "\n";
  conf += "acl_file " + (dir / kAclFile).string() + "\n";

  std::string passwd;
  for (const BrokerAccount& a : f.units) passwd += a.user + ":" + a.passwordHash + "\n";
  if (!f.machine.user.empty()) passwd += f.machine.user + ":" + f.machine.passwordHash + "\n";

  const std::string root(kTopicRoot);
  std::string acl = "# Written by quenlark from its coin-slot units; changes here are replaced.\n";
  // The topic lines belong to the user line before them, while the pattern lines below hold for
  // every user, with %u replaced by the client's user name. The + matches exactly one level, here
  // the unit's name.
  if (!f.machine.user.empty()) {
    acl += "user " + f.machine.user + "\ntopic read " + root + "/+/coins\ntopic read " + root + "/+/status\n\n";
  }
  // A unit only under its own user name.
  acl += "pattern write " + root + "/%u/coins\npattern readwrite " + root + "/%u/status\n";
  return {{(dir / kConfFile).string(), conf}, {(dir / kPasswordFile).string(), passwd}, {(dir / kAclFile).string(), acl}};
}

Result<bool> WriteBrokerFiles(const BrokerFiles& files) {
  const auto texts = BrokerFileTexts(files);
  // Must be read before the loop replaces the file. A changed port, address or certificate path
  // gives true, and so does a missing file; a change to the accounts alone gives false.
  const bool listeners_changed = ReadFileOrEmpty(texts.front().first) != texts.front().second;
  // The password and ACL files first: a new configuration never names files
  // that are not there yet.
  for (size_t i = texts.size(); i-- > 0;) {
    // The first failure ends the loop and leaves the files already renamed in place. As the
    // configuration goes last, a later call still sees it as changed.
    QL_CHECK(WriteWholeFile(texts[i].first, texts[i].second, 0640, /*broker_group=*/true));
  }
  return listeners_changed;
}

}  // namespace quenlark::units
