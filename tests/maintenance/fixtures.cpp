/*
 * Supplies the maintenance tests with in-memory tar.gz archives, SHA-256 digests, an HTTP client
 * and a small HTTP server on the loopback address. The server accepts connections on one thread
 * and answers each on a thread of its own, while tests change its answers and read its request
 * counts under a shared mutex. An answer may stop partway through its body to imitate a stalled
 * download. Destroying the server ends the accepting thread and waits for the open connections.
 */
#include "maintenance/fixtures.h"


#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/logger.h"

namespace quenlark::testing {

// Packs the items in the given order. An item marked dir becomes a directory even if it has a
// symlink target, and one with neither is a regular file.
std::string MakeTarGz(const std::vector<TarItem>& items) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no zero padding after the gzip stream
  // The callback appends every block libarchive produces to out, so the archive is built without a
  // file on disk.
  archive_write_open2(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr, nullptr);
  for (const auto& item : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    archive_entry_set_perm(e, item.mode);
    if (item.dir) {
      archive_entry_set_filetype(e, AE_IFDIR);
    } else if (!item.symlink.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, item.symlink.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      // A tar header records the size ahead of the data, so it must be set before the header is
      // written.
      archive_entry_set_size(e, static_cast<la_int64_t>(item.content.size()));
    }
    archive_write_header(a, e);
    if (!item.dir && item.symlink.empty()) archive_write_data(a, item.content.data(), item.content.size());
    archive_entry_free(e);
  }
  // Closing flushes the remaining compressed bytes into out, so it must happen before out is
  // returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Unpacks into memory and throws if the bytes cannot be opened as an archive or if reading stops
// before its regular end.
std::vector<TarItem> ReadTarGz(const std::string& bytes) {
  std::vector<TarItem> items;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    throw std::runtime_error("not a tar.gz archive");
  }
  struct archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    // Copies the name and mode at once, because libarchive reuses the entry for the next header.
    TarItem item{.name = archive_entry_pathname(e), .content = "", .mode = archive_entry_perm(e)};
    item.dir = archive_entry_filetype(e) == AE_IFDIR;
    if (archive_entry_filetype(e) == AE_IFLNK) item.symlink = archive_entry_symlink(e);
    char buffer[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) item.content.append(buffer, static_cast<size_t>(n));
    items.push_back(std::move(item));
  }
  // The loop also stops on errors, and the end-of-archive code tells a complete archive from a
  // damaged one. The reader is freed before the throw so that it does not leak.
  const bool ok = rc == ARCHIVE_EOF;
  archive_read_free(a);
  if (!ok) throw std::runtime_error("damaged tar.gz archive");
  return items;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  // Two digits and the terminating null. The format pads with zero, so byte 10 gives "0a" and a
  // digest has 64 characters.
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads it
// back. The thread starts last, when the socket is listening and the port is stored.
LoopbackServer::LoopbackServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The flag is set first so that stalled connections end too. Shutting the socket down wakes the
// blocked accept, and the descriptor is closed after the join, when the thread no longer uses it.
LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

void LoopbackServer::Set(const std::string& path, Answer answer) {
  MutexLock lock(mu_);
  answers_[path] = std::move(answer);
}

int LoopbackServer::Requests(const std::string& path) const {
  MutexLock lock(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

void LoopbackServer::serve() {
  std::vector<std::thread> connections;
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    // With a thread per connection, a stalled answer does not hold up other requests.
    connections.emplace_back([this, fd] {
      answer(fd);
      ::close(fd);
    });
  }
  for (auto& c : connections) c.join();
}

void LoopbackServer::answer(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  const auto first_space = request.find(' ');
  // Takes the text between the first two spaces: in "GET /a HTTP/1.1" they are at 3 and 6, giving
  // the two characters "/a". A query string would stay part of the path.
  const std::string path = request.substr(first_space + 1, request.find(' ', first_space + 1) - first_space - 1);
  Answer found{404, "not found\n", std::nullopt};
  {
    MutexLock lock(mu_);
    // Counted before anything is sent, and for unknown paths too, so a test can see a request
    // while its answer is still stalled.
    ++requests_[path];
    if (auto it = answers_.find(path); it != answers_.end()) found = it->second;
  }
  // Content-Length gives the full body even when less is sent. With 10 bytes and stall_after 5,
  // the client keeps waiting for the other 5.
  std::string out = "HTTP/1.1 " + std::to_string(found.status) + " X\r\nContent-Length: " +
                    std::to_string(found.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += found.stall_after ? found.body.substr(0, *found.stall_after) : found.body;
  for (size_t done = 0; done < out.size();) {
    const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
  if (!found.stall_after) return;
  // Hold the connection silent until the client gives up or the server stops.
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms timeout lets the loop notice stopping_ soon. A read of zero or less means the
    // client has gone.
    if (::poll(&p, 1, 50) > 0 && ::read(fd, buffer, sizeof buffer) <= 0) return;
  }
}

// Blocks until the transfer ends. If it fails, status keeps its initial value, so callers see no
// exception.
HttpReply HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers) {
  HttpReply reply;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // An empty POST still sets its body, so that libcurl sends a length of 0. The body is not copied
  // and must outlive the transfer.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  // The plus turns the lambda into the plain function pointer libcurl needs. Names are stored in
  // lower case, the status line is skipped for lack of a colon, and a repeated header keeps its
  // last value.
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    std::string line(d, s * n);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of("\r\n") + 1);
      (*static_cast<std::map<std::string, std::string>*>(u))[name] = value;
    }
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return reply;
}

}  // namespace quenlark::testing
