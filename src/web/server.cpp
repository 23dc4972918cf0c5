#include "web/server.h"

#include <fcntl.h>
#include <sched.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cctype>
#include <ctime>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/temp_files.h"
#include "core/logger.h"
#include "core/thread_annotations.h"
#include "core/worker_pool.h"
#include "web/upgrade.h"

namespace quenlark::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr std::chrono::seconds kLingerTime{2};
// After a flood: once the open connections fall to a quarter of their peak
// (a peak of at least this many), the memory they took goes back to the system.
constexpr size_t kTrimAfterPeak = 64;

bool IsLoopback(const net::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()) == net::ip::address_v4::loopback();
  }
  return addr == net::ip::address_v4::loopback() || addr == net::ip::address_v6::loopback();
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// An address as text: an IPv4-mapped IPv6 address as IPv4, IPv6 in brackets.
std::string FormatAddress(net::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  return addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  return FormatAddress(ep.address()) + ":" + std::to_string(ep.port());
}

bool BodyNotAllowed(int status) { return status < 200 || status == 204 || status == 304; }

// Copies the handler's headers onto a Beast message.
template <class Message>
void CopyHeaders(const Response& res, Message& msg) {
  for (const auto& [name, value] : res.headers.fields()) msg.insert(name, value);
  if (msg.find(http::field::date) == msg.end()) msg.set(http::field::date, HttpDate(std::time(nullptr)));
}

// Whether the handler asked for the connection to end with this answer.
bool ClosesConnection(const Response& res) {
  return std::ranges::any_of(res.headers.Values("Connection"), [](std::string_view value) {
    return beast::iequals(value, "close");
  });
}

}  // namespace

size_t IoThreadsForThisProcess() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::max(CPU_COUNT(&cpus), 1);
}

// A connection's own memory (the connection and its read buffer) straight
// from the kernel, whole pages, given back when the connection goes. From
// the heap, a flood's thousands of connections would leave their pages
// resident: the small records the I/O layer keeps for every socket it has
// seen (and never frees) are scattered among them and pin those pages.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { ::munmap(p, n * sizeof(T)); }
  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};
using ConnectionBuffer = beast::basic_flat_buffer<PageAllocator<char>>;

// Memory for the one wait for a request a connection has pending at a time,
// inside the connection (so in its pages): reused for every request, with
// no system call. A larger or second claim gets pages of its own.
class HandlerSlot {
 public:
  void* Allocate(size_t size) {
    if (!in_use_ && size <= sizeof storage_) {
      in_use_ = true;
      return storage_;
    }
    return PageAllocator<char>().allocate(size);
  }
  void Deallocate(void* p, size_t size) noexcept {
    if (p == storage_) {
      in_use_ = false;
    } else {
      PageAllocator<char>().deallocate(static_cast<char*>(p), size);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[1024];
  bool in_use_ = false;
};

// Hands out a connection's HandlerSlot. The handler it is bound to holds
// the connection, which therefore outlives the memory's release.
template <class T>
struct SlotAllocator {
  using value_type = T;
  explicit SlotAllocator(HandlerSlot& slot) noexcept : slot(&slot) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& other) noexcept : slot(other.slot) {}
  T* allocate(size_t n) { return static_cast<T*>(slot->Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { slot->Deallocate(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const SlotAllocator& a, const SlotAllocator<U>& b) {
    return a.slot == b.slot;
  }
  HandlerSlot* slot;
};

class Connection;

struct ServerRuntime::Impl {
  explicit Impl(const Options& options)
      : contexts(MakeContexts(std::max<size_t>(options.ioThreads, 1))),
        workers(options.maxWorkers, options.workerIdleExit) {}

  // One context per I/O thread, each run by its own thread alone: the
  // threads share no queue and no lock, and a connection's handlers never
  // run at once (no strand needed).
  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(size_t count) {
    std::vector<std::unique_ptr<net::io_context>> made;
    for (size_t i = 0; i < count; ++i) {
      made.push_back(std::make_unique<net::io_context>(1));
      // Its reactor (an epoll, an event and a timer descriptor) is made with
      // the first socket: made now, so that the descriptors the process
      // holds do not grow when connections first arrive.
      net::ip::udp::socket first_socket(*made.back());
      beast::error_code ec;
      first_socket.open(net::ip::udp::v4(), ec);
    }
    return made;
  }

  // Where listeners live.
  net::io_context& first() { return *contexts.front(); }
  // Where the next connection lives: each context in turn.
  net::io_context& next() { return *contexts[next_context.fetch_add(1, std::memory_order_relaxed) % contexts.size()]; }

  // Runs the contexts until Stop, each on a thread of its own: the calling
  // thread runs the first unless `background`, and then joins the others.
  void Run(bool background) QL_EXCLUDES(mu) {
    std::vector<std::thread> extra;
    {
      // Under the lock with Stop: a Stop that came first leaves the contexts
      // stopped, and run() below returns at once.
      MutexLock lock(mu);
      if (stopped) return;
      if (work.empty()) {
        for (auto& ctx : contexts) work.emplace_back(ctx->get_executor());
      }
      auto& into = background ? threads : extra;
      for (size_t i = background ? 0 : 1; i < contexts.size(); ++i) {
        into.emplace_back([ctx = contexts[i].get()] { ctx->run(); });
      }
    }
    if (background) return;
    first().run();
    for (auto& t : extra) t.join();
  }

  void Stop() QL_EXCLUDES(mu) {
    std::vector<std::thread> to_join;
    {
      MutexLock lock(mu);
      stopped = true;
      work.clear();
      to_join = std::move(threads);
    }
    for (auto& ctx : contexts) ctx->stop();
    for (auto& t : to_join) t.join();
  }

  bool is_stopped() const QL_EXCLUDES(mu) {
    MutexLock lock(mu);
    return stopped;
  }

  // First: destroyed last, with the handlers still queued on them (and the
  // connections they hold).
  const std::vector<std::unique_ptr<net::io_context>> contexts;
  std::atomic<size_t> next_context{0};
  mutable Mutex mu;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work QL_GUARDED_BY(mu);
  std::vector<std::thread> threads QL_GUARDED_BY(mu);
  bool started QL_GUARDED_BY(mu) = false;
  bool stopped QL_GUARDED_BY(mu) = false;
  WorkerPool workers;  // last: joined first, while the contexts its tasks post to are alive
};

ServerRuntime::ServerRuntime(Options options) : impl_(std::make_unique<Impl>(options)) {}

ServerRuntime::~ServerRuntime() { Stop(); }

void ServerRuntime::Start() {
  {
    MutexLock lock(impl_->mu);
    if (impl_->started) return;
    impl_->started = true;
  }
  impl_->Run(true);
}

void ServerRuntime::Stop() { impl_->Stop(); }

// A listener: its acceptor and the connections it accepted, on a runtime's
// I/O context. Shared by the Server and every connection, so that whatever
// is still queued on the context when the server goes finds it alive.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  // `own`: the server's own runtime (stopped by Drain), or null when shared.
  ServerCore(ServerOptions options, Handler handler, ServerRuntime::Impl& runtime, bool own)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        runtime_(runtime),
        own_runtime_(own),
        acceptor_(net::make_strand(runtime.first())) {}

  Result<void> Listen();
  Result<void> ListenAndServe();
  void StopAccepting();
  Result<void> Drain(std::chrono::steady_clock::time_point deadline);
  unsigned short port() const { return port_; }

  // Used by connections.
  const ServerOptions& options() const { return options_; }
  bool shutting_down() const { return shutting_down_; }
  bool io_stopped() const { return runtime_.is_stopped(); }
  WorkerPool& pool() { return runtime_.workers; }
  template <class Fields>
  BodyAllowance AllowanceFor(const http::request_header<Fields>& header, const std::string& remote) const;
  // Runs the handler (answering 500 when it throws), then removes the
  // request's body file.
  void Run(Request& req, Response& res) const;
  bool RunsInline(const Request& req) const;
  void Register(Connection* conn, std::weak_ptr<Connection> ref, std::string host) QL_EXCLUDES(mu_);
  void Unregister(Connection* conn) QL_EXCLUDES(mu_);
  // A connection picked to make room had a request under way when its close
  // came: it stays, and counts again.
  void Spared(Connection* conn) QL_EXCLUDES(mu_);
  ~ServerCore() {
    if (spare_fd_ >= 0) ::close(spare_fd_);
  }

 private:
  Result<void> Bind();
  void Accept();
  void Accepted(beast::error_code ec, tcp::socket socket);
  std::vector<std::shared_ptr<Connection>> OpenConnections() QL_EXCLUDES(mu_);

  const ServerOptions options_;
  const Handler handler_;
  ServerRuntime::Impl& runtime_;
  const bool own_runtime_;

  Mutex mu_;
  CondVar changed_;
  struct OpenConnection {
    std::weak_ptr<Connection> ref;
    std::string host;
    bool closing = false;  // picked to make room: no longer counted, never picked again
  };
  std::map<Connection*, OpenConnection> conns_ QL_GUARDED_BY(mu_);
  size_t peak_ QL_GUARDED_BY(mu_) = 0;  // most connections open at once since memory was last given back
  // Where a new connection from `host` finds room: nullopt to refuse it, or
  // the connection to close first (null when there is room already). A
  // connection from this machine itself (`local`) may use kLocalReserve more.
  std::optional<std::shared_ptr<Connection>> MakeRoom(const std::string& host, bool local) QL_EXCLUDES(mu_);
  // Sheds one pending connection when the process is out of descriptors.
  void ShedOne();
  int spare_fd_ = -1;  // on the acceptor's strand: given up to accept and close under EMFILE
  void LogAcceptProblem(std::string_view msg, const std::string& error);
  std::chrono::steady_clock::time_point accept_logged_{};  // on the acceptor's strand
  size_t accept_unlogged_ = 0;

  std::atomic<bool> shutting_down_{false};
  std::atomic<unsigned short> port_{0};

  tcp::acceptor acceptor_;
};

// One client connection: reads requests, hands them to the pool, writes the
// answers. Every member is touched only on the connection's strand, except
// through StreamWriter, which posts there.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ServerCore> server)
      : stream_(std::move(socket)), server_(std::move(server)) {
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(peer);
  }

  // Read from other threads when room is made for a new connection.
  bool idle() const { return idle_.load(std::memory_order_relaxed); }
  int64_t idle_since() const { return idle_since_.load(std::memory_order_relaxed); }
  ~Connection() {
    if (registered_) server_->Unregister(this);
    if (!body_file_.empty()) ::unlink(body_file_.c_str());  // a body cut off half-way
  }

  void Start(std::string host) {
    registered_ = true;
    server_->Register(this, weak_from_this(), std::move(host));
    WaitForRequest(true);
  }

  // Shutdown: a connection between requests is closed now; a busy one
  // closes after its answer.
  void CloseIfIdle() {
    if (!active_) Close();
  }
  // Picked to make room for a new connection while idle: a request that
  // came in since keeps it open.
  void CloseToMakeRoom() {
    if (closed_) return;
    if (active_) return server_->Spared(this);
    Close();
  }
  // After the shutdown's time ran out: a busy one too (its answer is lost).
  void CloseNow() { Close(); }

  net::any_io_executor executor() { return stream_.get_executor(); }

 private:
  friend class StreamWriter;

  void WaitForRequest(bool first) {
    active_ = false;
    idle_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    idle_.store(true, std::memory_order_relaxed);
    if (closed_) return;
    if (server_->shutting_down()) return Close();
    if (buffer_.size() > 0) return ReadHeader(first);
    const auto& opts = server_->options();
    stream_.expires_after(first ? opts.readTimeout : opts.idleTimeout);
    // The wait for the next request is what every idle connection has
    // pending: its state lives in the connection's own pages too.
    stream_.async_read_some(buffer_.prepare(2048),
                            net::bind_allocator(SlotAllocator<char>(read_slot_), [self = shared_from_this(), first](
                                                                                     beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->Close();
                              self->ReadHeader(first);
                            }));
  }

  void ReadHeader(bool first) {
    active_ = true;
    idle_.store(false, std::memory_order_relaxed);
    // The first request's time started with the connection.
    if (!first) stream_.expires_after(server_->options().readTimeout);
    parser_.emplace();
    file_parser_.reset();
    parser_->header_limit(kHeaderLimit);
    // No limit while the header is read: the route decides it (AllowBody).
    parser_->body_limit(boost::none);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->ReadFailed(ec);
      self->AllowBody();
    });
  }

  // The header is in: the route decides how much body may follow, before a
  // byte of it is read.
  void AllowBody() {
    const auto& header = parser_->get();
    const BodyAllowance allowed = server_->AllowanceFor(header, remote_);
    // The parser checks a declared length only while it reads the header,
    // and chunks as they come: a declared length is checked here.
    if (const auto length = parser_->content_length(); length && *length > allowed.limit) {
      return RefuseJson(413, "request body too large");
    }
    if (!allowed.to_file) {
      parser_->body_limit(allowed.limit);
      return ContinueIfExpected();
    }
    std::string path = TempTemplate(server_->options().uploadDir, "upload");
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return Refuse(500, "500 Internal Server Error");
    ::close(fd);
    body_file_ = path;
    file_parser_.emplace(std::move(*parser_));
    parser_.reset();
    file_parser_->body_limit(allowed.limit);
    beast::error_code ec;
    file_parser_->get().body().open(path.c_str(), beast::file_mode::write, ec);
    if (ec) return Refuse(500, "500 Internal Server Error");
    ContinueIfExpected();
  }

  // Clients that wait for "100 Continue" before sending a body get it.
  void ContinueIfExpected() {
    const auto& header = file_parser_ ? file_parser_->get().base() : parser_->get().base();
    const bool done = file_parser_ ? file_parser_->is_done() : parser_->is_done();
    if (done || !beast::iequals(header[http::field::expect], "100-continue") || header.version() < 11) {
      return ReadBody();
    }
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->ReadBody();
    });
  }

  void ReadBody() {
    auto done = [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->ReadFailed(ec);
      self->Dispatch();
    };
    if (file_parser_) return http::async_read(stream_, buffer_, *file_parser_, std::move(done));
    http::async_read(stream_, buffer_, *parser_, std::move(done));
  }

  void ReadFailed(beast::error_code ec) {
    RemoveBodyFile();
    if (ec == http::error::body_limit) return RefuseJson(413, "request body too large");
    if (ec == http::error::header_limit) return Refuse(431, "431 Request Header Fields Too Large");
    if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return Refuse(400, "400 Bad Request");
    }
    Close();
  }

  // Answers a request that could not be read, then closes.
  void Refuse(int status, std::string_view text) {
    Response res;
    WritePlainError(res, status, text);
    RefuseWith(res);
  }
  void RefuseJson(int status, std::string_view error) {
    Response res;
    WriteError(res, status, error);
    RefuseWith(res);
  }
  void RefuseWith(Response& res) {
    keep_alive_ = false;
    linger_ = true;
    version_ = 11;
    head_ = false;
    WriteBuffered(res);
  }

  void RemoveBodyFile() {
    if (body_file_.empty()) return;
    file_parser_.reset();  // closes the file
    ::unlink(body_file_.c_str());
    body_file_.clear();
  }

  void Dispatch() {
    stream_.expires_never();
    http::request<http::string_body> msg;
    std::string body_file;
    if (file_parser_) {
      file_parser_->get().body().close();
      msg.base() = std::move(file_parser_->get().base());
      file_parser_.reset();
      body_file = std::exchange(body_file_, {});
    } else {
      msg = parser_->release();
    }
    parser_.reset();
    Request req;
    req.body_file = std::move(body_file);
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!ParseTarget(msg.target(), req)) {
      if (!req.body_file.empty()) ::unlink(req.body_file.c_str());
      return Refuse(400, "400 Bad Request");
    }
    for (const auto& field : msg) req.headers.Add(field.name_string(), field.value());
    req.body = std::move(msg.body());
    req.remote_addr = remote_;
    req.version = static_cast<int>(msg.version());
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;
    msg.body().clear();
    request_header_ = std::move(msg);

    if (server_->RunsInline(req)) {
      req.on_io_thread = true;
      Response res;
      server_->Run(req, res);
      if (!res.runs_on_worker()) return Answer(res);
      req.on_io_thread = false;
    }
    server_->pool().Submit([self = shared_from_this(), req = std::move(req)]() mutable {
      auto res = std::make_shared<Response>();
      self->server_->Run(req, *res);
      net::post(self->executor(), [self, res] { self->Answer(*res); });
    });
  }

  void Answer(Response& res) {
    if (res.upgrade()) return HandOver(res.upgrade());
    if (res.stream()) return WriteStreamed(res);
    WriteBuffered(res);
  }

  void HandOver(UpgradeHook& hook) {
    // No longer ours: shutdown does not wait for it.
    server_->Unregister(this);
    registered_ = false;
    closed_ = true;
    try {
      beast::flat_buffer unread;
      unread.commit(net::buffer_copy(unread.prepare(buffer_.size()), buffer_.data()));
      hook(UpgradedConnection{std::move(stream_), std::move(request_header_), std::move(unread)});
    } catch (const std::exception& e) {
      DefaultLog().Error("http: upgrade handler failed", {{"error", e.what()}});
    }
  }

  bool KeepAlive() const { return keep_alive_ && !server_->shutting_down(); }

  void WriteBuffered(Response& res) {
    auto msg = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(res.status), version_);
    CopyHeaders(res, *msg);
    msg->keep_alive(KeepAlive() && !ClosesConnection(res));
    if (BodyNotAllowed(res.status)) {
      msg->erase(http::field::content_length);
    } else {
      if (!res.body.empty() && msg->find(http::field::content_type) == msg->end()) {
        msg->set(http::field::content_type, "text/plain; charset=utf-8");
      }
      msg->content_length(res.body.size());
      if (!head_) msg->body() = std::move(res.body);
    }
    const bool keep_alive = msg->keep_alive();
    stream_.expires_after(server_->options().writeTimeout);
    if (head_) {
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(*msg);
      http::async_write_header(stream_, *sr, [self = shared_from_this(), msg, sr, keep_alive](beast::error_code ec, size_t) {
        self->Written(ec, keep_alive);
      });
      return;
    }
    http::async_write(stream_, *msg, [self = shared_from_this(), msg, keep_alive](beast::error_code ec, size_t) {
      self->Written(ec, keep_alive);
    });
  }

  void WriteStreamed(Response& res) {
    auto msg = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(res.status), version_);
    CopyHeaders(res, *msg);
    const bool sized = msg->find(http::field::content_length) != msg->end();
    chunked_ = !sized && version_ >= 11;
    // Without a length or chunking, closing the connection ends the body.
    msg->keep_alive(KeepAlive() && (sized || chunked_) && !ClosesConnection(res));
    if (chunked_) msg->chunked(true);
    const bool keep_alive = msg->keep_alive();
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*msg);
    stream_.expires_after(server_->options().writeTimeout);
    http::async_write_header(stream_, *sr, [self = shared_from_this(), msg, sr, keep_alive,
                                            producer = res.stream()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (self->head_) return self->Written(ec, keep_alive);
      self->server_->pool().Submit([self, producer, keep_alive] { self->Produce(producer, keep_alive); });
    });
  }

  // On a worker thread.
  void Produce(const BodyProducer& producer, bool keep_alive);

  void Written(beast::error_code ec, bool keep_alive) {
    if (!ec && linger_) return Linger();
    if (ec || !keep_alive) return Close();
    WaitForRequest(false);
  }

  // After refusing a request whose body is still arriving: stop sending,
  // then read and drop what the client still sends for a short while before
  // closing. Closing with unread data would reset the connection, and the
  // client could lose the refusal before reading it.
  void Linger() {
    linger_ = false;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
    DrainInput();
  }
  void DrainInput() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->server_->io_stopped()) return self->Close();
      self->DrainInput();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  const std::shared_ptr<ServerCore> server_;
  HandlerSlot read_slot_;
  ConnectionBuffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::request_parser<http::file_body>> file_parser_;  // a large body, streamed to body_file_
  std::string body_file_;
  http::request<http::string_body> request_header_;  // kept for an upgrade
  std::string remote_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  bool chunked_ = false;
  bool active_ = false;
  std::atomic<bool> idle_{true};
  std::atomic<int64_t> idle_since_{0};
  bool linger_ = false;
  bool closed_ = false;
  bool registered_ = false;
};

// Writes streamed chunks from a worker thread: each Write posts the chunk to
// the connection's strand and waits for it to be written.
class StreamWriter final : public BodyWriter {
 public:
  StreamWriter(std::shared_ptr<Connection> conn, ServerCore& server) : conn_(std::move(conn)), server_(server) {}

  Result<void> Write(std::string_view bytes) override {
    if (failed_) return Fail("write body: connection closed");
    if (bytes.empty()) return {};
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto result = done->get_future();
    net::post(conn_->executor(), [conn = conn_, bytes, done, timeout = server_.options().writeTimeout] {
      if (conn->closed_) return done->set_value(net::error::not_connected);
      conn->stream_.expires_after(timeout);
      auto complete = [done](beast::error_code ec, size_t) { done->set_value(ec); };
      if (conn->chunked_) {
        net::async_write(conn->stream_, http::make_chunk(net::buffer(bytes.data(), bytes.size())), complete);
      } else {
        net::async_write(conn->stream_, net::buffer(bytes.data(), bytes.size()), complete);
      }
    });
    // The I/O threads may be gone when a shutdown ran out of time.
    while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (server_.io_stopped()) {
        failed_ = true;
        return Fail("write body: server stopped");
      }
    }
    if (const auto ec = result.get()) {
      failed_ = true;
      return Fail("write body: " + ec.message());
    }
    return {};
  }

  bool failed() const { return failed_; }

 private:
  std::shared_ptr<Connection> conn_;
  ServerCore& server_;
  bool failed_ = false;
};

void Connection::Produce(const BodyProducer& producer, bool keep_alive) {
  StreamWriter writer(shared_from_this(), *server_);
  bool failed = false;
  try {
    producer(writer);
  } catch (const std::exception& e) {
    DefaultLog().Error("http: body producer failed", {{"error", e.what()}});
    failed = true;
  }
  failed = failed || writer.failed();
  net::post(executor(), [self = shared_from_this(), failed, keep_alive] {
    if (failed) return self->Close();  // the client sees a cut body
    if (!self->chunked_) return self->Written({}, keep_alive);
    self->stream_.expires_after(self->server_->options().writeTimeout);
    net::async_write(self->stream_, http::make_chunk_last(), [self, keep_alive](beast::error_code ec, size_t) {
      self->Written(ec, keep_alive);
    });
  });
}

void ServerCore::Run(Request& req, Response& res) const {
  try {
    handler_(req, res);
  } catch (const std::exception& e) {
    DefaultLog().Error("http: handler failed", {{"path", req.path}, {"error", e.what()}});
    res = Response();
    WritePlainError(res, 500, "500 Internal Server Error");
  }
  // A request sent on to a worker still needs its body.
  if (!req.body_file.empty() && !res.runs_on_worker()) ::unlink(req.body_file.c_str());
}

bool ServerCore::RunsInline(const Request& req) const {
  if (!options_.runsInline) return false;
  try {
    return options_.runsInline(req);
  } catch (const std::exception&) {
    return false;  // a worker is the safe side
  }
}

void ServerCore::Register(Connection* conn, std::weak_ptr<Connection> ref, std::string host) {
  MutexLock lock(mu_);
  conns_.emplace(conn, OpenConnection{std::move(ref), std::move(host)});
  peak_ = std::max(peak_, conns_.size());
}

std::optional<std::shared_ptr<Connection>> ServerCore::MakeRoom(const std::string& host, bool local) {
  MutexLock lock(mu_);
  size_t live = 0;
  size_t closing = 0;
  size_t from_host = 0;
  for (const auto& [ptr, open] : conns_) {
    if (open.closing) {
      ++closing;
      continue;
    }
    ++live;
    from_host += open.host == host ? 1 : 0;
  }
  const size_t cap = options_.maxConnections + (local ? kLocalReserve : 0);
  if (closing >= kMaxClosing) return std::nullopt;
  const bool peer_full = from_host >= options_.maxPerPeer;
  if (!peer_full && live < cap) return std::shared_ptr<Connection>();
  // The oldest idle connection of this address, or of anyone when only the
  // total is at its cap.
  std::shared_ptr<Connection> oldest;
  OpenConnection* oldest_entry = nullptr;
  for (auto& [ptr, open] : conns_) {
    if (open.closing || (peer_full && open.host != host)) continue;
    auto conn = open.ref.lock();
    if (!conn || !conn->idle()) continue;
    if (!oldest || conn->idle_since() < oldest->idle_since()) {
      oldest = std::move(conn);
      oldest_entry = &open;
    }
  }
  if (!oldest) return std::nullopt;
  oldest_entry->closing = true;
  return oldest;
}

void ServerCore::Spared(Connection* conn) {
  MutexLock lock(mu_);
  if (auto it = conns_.find(conn); it != conns_.end()) it->second.closing = false;
}

// At most one line per interval, with the count of what happened since:
// under a connection flood the journal must not fill with one line each.
void ServerCore::LogAcceptProblem(std::string_view msg, const std::string& error) {
  constexpr auto kInterval = std::chrono::seconds(10);
  const auto now = std::chrono::steady_clock::now();
  ++accept_unlogged_;
  if (now - accept_logged_ < kInterval) return;
  DefaultLog().Warn(msg, {{"error", error}, {"count", accept_unlogged_}});
  accept_logged_ = now;
  accept_unlogged_ = 0;
}

template <class Fields>
BodyAllowance ServerCore::AllowanceFor(const http::request_header<Fields>& header, const std::string& remote) const {
  Request req;
  req.method = std::string(header.method_string());
  if (!ParseTarget(header.target(), req)) return {};  // refused once read
  if (!options_.bodyPolicy) {
    const bool bodiless = header.method() == http::verb::get || header.method() == http::verb::head;
    return {.limit = bodiless ? 0 : options_.bodyLimit};
  }
  req.target = std::string(header.target());
  for (const auto& field : header) req.headers.Add(field.name_string(), field.value());
  req.remote_addr = remote;
  return options_.bodyPolicy(req);
}

void ServerCore::Unregister(Connection* conn) {
  bool flood_over = false;
  {
    MutexLock lock(mu_);
    conns_.erase(conn);
    if (conns_.empty()) changed_.notify_all();
    if (peak_ >= kTrimAfterPeak && conns_.size() * 4 <= peak_) {
      flood_over = true;
      peak_ = conns_.size();
    }
  }
  // The connections of a flood leave their freed buffers scattered through
  // the heap, where the allocator keeps them resident; hand the free pages
  // back (off the I/O threads: it walks the whole heap).
  if (flood_over) pool().Submit([] { ::malloc_trim(0); });
}

Result<void> ServerCore::Bind() {
  const std::string& address = options_.address;
  const auto fail = [&](std::string_view step, const beast::error_code& ec) {
    return Fail("listen tcp " + address + ": " + std::string(step) + ": " + LowerFirst(ec.message()));
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port_number = 0;
  try {
    port_number = std::stoul(address.substr(colon + 1));
  } catch (const std::exception&) {
    return Fail("listen tcp " + address + ": invalid port");
  }
  if (port_number > 65535) return Fail("listen tcp " + address + ": invalid port");
  const auto port = static_cast<unsigned short>(port_number);

  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // Every address, IPv6 and IPv4 together; IPv4 alone where IPv6 is off.
    endpoint = tcp::endpoint(tcp::v6(), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::ip::v6_only(false), ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), port);
      ec = {};
      acceptor_.open(endpoint.protocol(), ec);
    }
  } else {
    const auto addr = net::ip::make_address(host, ec);
    if (ec) return fail("lookup", ec);
    endpoint = tcp::endpoint(addr, port);
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // Shedding takes a pending connection without waiting for one.
  acceptor_.native_non_blocking(true, ec);
  if (ec) return fail("listen", ec);
  if (spare_fd_ < 0) spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

void ServerCore::Accept() {
  acceptor_.async_accept(runtime_.next().get_executor(), [self = shared_from_this()](beast::error_code ec,
                                                                                       tcp::socket socket) {
    self->Accepted(ec, std::move(socket));
  });
}

void ServerCore::Accepted(beast::error_code ec, tcp::socket socket) {
  if (!acceptor_.is_open()) return;
  if (ec) {
    LogAcceptProblem("http: accept error", ec.message());
    if (ec == net::error::no_descriptors || ec.value() == ENFILE) ShedOne();
    // Out of descriptors and the like: try again shortly rather than spin.
    auto timer = std::make_shared<net::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(50));
    timer->async_wait([self = shared_from_this(), timer](beast::error_code) { self->Accept(); });
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  std::string host = ec ? std::string() : FormatAddress(peer.address());
  auto room = MakeRoom(host, !ec && IsLoopback(peer.address()));
  if (!room) {
    LogAcceptProblem("http: connection refused, too many open", host);
    socket.close(ec);
  } else {
    if (auto victim = std::move(*room)) net::post(victim->executor(), [victim] { victim->CloseToMakeRoom(); });
    std::allocate_shared<Connection>(PageAllocator<Connection>(), std::move(socket), shared_from_this())
        ->Start(std::move(host));
  }
  Accept();
}

// Out of descriptors, a pending connection would wait in the backlog until
// its client gives up, and the next accept fail at once: the spare
// descriptor is given up for long enough to take it and close it, so its
// client hears a refusal now.
void ServerCore::ShedOne() {
  if (spare_fd_ < 0) return;
  ::close(spare_fd_);
  if (const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); fd >= 0) {
    ::close(fd);
  }
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Result<void> ServerCore::Listen() {
  if (shutting_down_) return Fail(std::string(kServerClosed), ErrorKind::kClosed);
  if (auto bound = Bind(); !bound) return bound;
  net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
  return {};
}

Result<void> ServerCore::ListenAndServe() {
  if (auto listening = Listen(); !listening) return listening;
  runtime_.Run(false);
  return Fail(std::string(kServerClosed), ErrorKind::kClosed);
}

std::vector<std::shared_ptr<Connection>> ServerCore::OpenConnections() {
  std::vector<std::shared_ptr<Connection>> open;
  MutexLock lock(mu_);
  for (auto& [ptr, entry] : conns_) {
    if (auto conn = entry.ref.lock()) open.push_back(std::move(conn));
  }
  return open;
}

void ServerCore::StopAccepting() {
  shutting_down_ = true;
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
  });
  for (auto& conn : OpenConnections()) net::post(conn->executor(), [conn] { conn->CloseIfIdle(); });
}

Result<void> ServerCore::Drain(std::chrono::steady_clock::time_point deadline) {
  bool drained = true;
  {
    MutexLock lock(mu_);
    while (!conns_.empty()) {
      if (changed_.wait_until(mu_, deadline) == std::cv_status::timeout && !conns_.empty()) {
        drained = false;
        break;
      }
    }
  }
  if (own_runtime_) {
    runtime_.Stop();
  } else if (!drained) {
    // The shared threads serve on: what is left of this listener goes now.
    for (auto& conn : OpenConnections()) net::post(conn->executor(), [conn] { conn->CloseNow(); });
  }
  if (!drained) return Fail("requests still in progress when the shutdown time ran out");
  return {};
}

Server::Server(ServerOptions options, Handler handler)
    : own_runtime_(std::make_unique<ServerRuntime>(ServerRuntime::Options{
          .ioThreads = options.ioThreads,
          .maxWorkers = options.maxWorkers,
          .workerIdleExit = options.workerIdleExit})),
      core_(std::make_shared<ServerCore>(std::move(options), std::move(handler), *own_runtime_->impl_, true)) {}

Server::Server(ServerOptions options, Handler handler, ServerRuntime& runtime)
    : core_(std::make_shared<ServerCore>(std::move(options), std::move(handler), *runtime.impl_, false)) {}

Server::~Server() {
  // Whatever still runs of this listener closes; its last handler frees it.
  core_->StopAccepting();
  if (!own_runtime_) (void)core_->Drain(std::chrono::steady_clock::now());
  core_.reset();
}

Result<void> Server::ListenAndServe() { return core_->ListenAndServe(); }

Result<void> Server::Listen() { return core_->Listen(); }

Result<void> Server::Shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  core_->StopAccepting();
  return core_->Drain(deadline);
}

void Server::StopAccepting() { core_->StopAccepting(); }

Result<void> Server::Drain(std::chrono::steady_clock::time_point deadline) { return core_->Drain(deadline); }

unsigned short Server::port() const { return core_->port(); }

}  // namespace quenlark::web
