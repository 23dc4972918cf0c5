// The HTTP server over real loopback sockets: blocking handlers off the I/O
// threads, keep-alive, streamed bodies, upgrades, limits, time-outs and the
// graceful shutdown.
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/tokens.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "web/files.h"
#include "web/gzip.h"
#include "web/middleware.h"
#include "web/relocatable_server.h"
#include "web/server.h"
#include "web/upgrade.h"

namespace quenlark::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  void Arrive() {
    arrived_.set_value();
    opened_.wait();
  }
  void WaitArrived() { arrived_future_.wait(); }
  void Open() { open_.set_value(); }

 private:
  std::promise<void> arrived_;
  std::shared_future<void> arrived_future_ = arrived_.get_future().share();
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
};

class RunningServer {
 public:
  RunningServer(Handler handler, ServerOptions options = {}) {
    options.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(options, std::move(handler));
    thread_ = std::thread([this] {
      result_ = server_->ListenAndServe();
      done_ = true;
    });
    while (server_->port() == 0 && !done_) std::this_thread::yield();
  }
  ~RunningServer() {
    (void)server_->Shutdown(std::chrono::seconds(5));
    thread_.join();
  }
  Server& server() { return *server_; }
  unsigned short port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  Result<void> result_;
};

struct Client {
  explicit Client(unsigned short port, const char* source = "127.0.0.1") : stream(ioc) {
    stream.socket().open(tcp::v4());
    stream.socket().bind(tcp::endpoint(net::ip::make_address(source), 0));
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }

  http::response<http::string_body> Send(http::verb method, std::string target, std::string body = "",
                                         bool keep_alive = true,
                                         const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "localhost");
    for (const auto& [name, value] : headers) req.set(name, value);
    req.keep_alive(keep_alive);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }
  http::response<http::string_body> Get(std::string target) { return Send(http::verb::get, std::move(target)); }

  // True when the server closed the connection (read ends without data).
  bool ClosedByServer() {
    beast::error_code ec;
    char byte;
    stream.socket().read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

  net::io_context ioc;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

// The body of a GET made on another thread, or "cut off" when the server
// closed the connection without an answer.
std::future<std::string> GetInBackground(unsigned short port, std::string target) {
  return std::async(std::launch::async, [port, target = std::move(target)] {
    try {
      return Client(port).Get(target).body();
    } catch (const std::exception&) {
      return std::string("cut off");
    }
  });
}

bool CanConnect(unsigned short port) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

TEST(ServerTest, SlowHandlerDoesNotStallOthers) {
  Gate gate;
  RunningServer running([&](Request& req, Response& res) {
    if (req.path == "/slow") gate.Arrive();
    res.Send(200, "text/plain", req.path);
  });
  auto slow = std::async(std::launch::async, [&] { return Client(running.port()).Get("/slow"); });
  gate.WaitArrived();
  // The slow handler still holds its worker; others are answered meanwhile.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Client(running.port()).Get("/fast").body(), "/fast");
  gate.Open();
  EXPECT_EQ(slow.get().body(), "/slow");
}

// A route that never blocks is answered on the I/O thread: static files
// come (gzipped, HEAD with the same headers) while the only worker is held
// by a blocking handler.
TEST(ServerTest, FilesAreAnsweredWhileEveryWorkerIsBusy) {
  quenlark::testing::TempDir dir;
  std::string script;
  for (int i = 0; script.size() < 8192; ++i) {
    script += "export const value" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  }
  dir.Write("app.js", script);
  StaticFiles static_files(dir.path());
  Gate gate;
  Router router;
  router.Get("/slow", [&](Request&, Response& res) {
    gate.Arrive();
    res.Send(200, "text/plain", "slow");
  });
  router.HandlePrefix(
      {"GET", "HEAD"}, "/static/", [&](Request& req, Response& res) { static_files.Serve(req, res); },
      Blocking::kNever);
  ServerOptions options;
  options.maxWorkers = 1;
  options.runsInline = [&router](const Request& req) { return router.NeverBlocks(req); };
  RunningServer running([&router](Request& req, Response& res) { router.Serve(req, res); }, options);

  auto slow = std::async(std::launch::async, [&] { return Client(running.port()).Get("/slow"); });
  gate.WaitArrived();
  Client client(running.port());
  http::response<http::string_body> res;
  http::response<http::empty_body> head_res;
  auto fetched = std::async(std::launch::async, [&] {
    res = client.Send(http::verb::get, "/static/app.js", "", true, {{"Accept-Encoding", "gzip"}});
    // HEAD: the same headers, no body.
    http::request<http::empty_body> head{http::verb::head, "/static/app.js", 11};
    head.set(http::field::host, "localhost");
    head.set(http::field::accept_encoding, "gzip");
    http::write(client.stream, head);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    http::read(client.stream, client.buffer, parser);
    head_res = parser.release();
  });
  // Not a measure of speed: a file queued behind the held worker would
  // only come once the gate opens, which waits for this.
  const bool answered = fetched.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  gate.Open();
  fetched.get();
  EXPECT_EQ(slow.get().body(), "slow");
  ASSERT_TRUE(answered) << "the files waited for the busy worker";

  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_encoding], "gzip");
  EXPECT_EQ(res[http::field::vary], "Accept-Encoding");
  auto inflated = Gunzip(res.body());
  ASSERT_TRUE(inflated) << inflated.error().message();
  EXPECT_EQ(*inflated, script);
  EXPECT_EQ(head_res.result_int(), 200);
  for (const auto field : {http::field::content_encoding, http::field::content_length, http::field::content_type,
                           http::field::etag, http::field::vary, http::field::last_modified}) {
    EXPECT_EQ(head_res[field], res[field]) << field;
  }
}

// A route that finds on the I/O thread that it would block sends the request
// on: the whole request runs again on a worker (middleware, path variables
// and a body included), and only that answer is sent.
TEST(ServerTest, ARequestSentOnFromTheIOThreadIsAnsweredByAWorker) {
  std::mutex mu;
  std::vector<bool> runs;  // on_io_thread of each run of the handler
  size_t middleware_runs = 0;
  Router router;
  RouteGroup& group = router.Group(
      "/g",
      [&](Request& req, Response& res, const Handler& next) {
        {
          std::lock_guard lock(mu);
          ++middleware_runs;
        }
        next(req, res);
      },
      Blocking::kNever);
  group.Handle(
      {"POST"}, "/item/{id}",
      [&](Request& req, Response& res) {
        {
          std::lock_guard lock(mu);
          runs.push_back(req.on_io_thread);
        }
        if (req.on_io_thread) {
          res.headers.Set("X-Partial", "from the I/O thread");
          return res.RunOnWorker();
        }
        res.headers.Set("X-Vars", std::to_string(req.path_vars.size()));
        res.Send(200, "text/plain", std::string(req.PathVar("id")) + ":" + req.body);
      },
      Blocking::kNever);
  ServerOptions options;
  options.runsInline = [&router](const Request& req) { return router.NeverBlocks(req); };
  RunningServer running([&router](Request& req, Response& res) { router.Serve(req, res); }, options);

  Client client(running.port());
  for (int i = 0; i < 2; ++i) {
    const auto res = client.Send(http::verb::post, "/g/item/7", "body");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "7:body");
    EXPECT_EQ(res["X-Vars"], "1");          // the path variable bound once
    EXPECT_EQ(res.count("X-Partial"), 0U);  // the first run's answer dropped
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(runs, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(middleware_runs, 4U);
}

// The I/O threads follow the CPUs the process may run on (its affinity
// mask), not the machine's count.
TEST(ServerTest, IOThreadsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  }
  for (size_t count = 1; count <= std::min<size_t>(allowed.size(), 3); ++count) {
    // On a thread of its own: the mask is the calling thread's.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &some);
      ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
      EXPECT_EQ(IoThreadsForThisProcess(), count);
    }).join();
  }
  EXPECT_EQ(IoThreadsForThisProcess(), allowed.size());
}

TEST(ServerTest, KeepAliveAndRequestDetails) {
  RunningServer running([](Request& req, Response& res) {
    res.Send(200, "text/plain",
             req.method + " " + req.path + " q=" + req.Query("q") + " body=" + req.body + " host=" + req.RemoteHost());
  });
  Client client(running.port());
  auto first = client.Send(http::verb::post, "/a%20b?q=x+y", "payload");
  EXPECT_EQ(first.body(), "POST /a b q=x y body=payload host=127.0.0.1");
  EXPECT_TRUE(first.keep_alive());
  EXPECT_FALSE(first[http::field::date].empty());
  // Same connection.
  EXPECT_EQ(client.Get("/second").body(), "GET /second q= body= host=127.0.0.1");
  auto last = client.Send(http::verb::get, "/third", "", false);
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(client.ClosedByServer());
}

TEST(ServerTest, AHandlerCanEndTheConnection) {
  RunningServer running([](Request& req, Response& res) {
    if (req.path == "/last") res.headers.Set("Connection", "close");
    if (req.path == "/streamed") {
      res.headers.Set("Connection", "close");
      res.Stream([](BodyWriter& out) { (void)out.Write("streamed"); });
      return;
    }
    res.Send(200, "text/plain", req.path);
  });
  for (const char* path : {"/last", "/streamed"}) {
    SCOPED_TRACE(path);
    Client client(running.port());
    EXPECT_TRUE(client.Get("/first").keep_alive());
    auto last = client.Get(path);
    EXPECT_EQ(last.body(), path == std::string("/last") ? "/last" : "streamed");
    EXPECT_FALSE(last.keep_alive());
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST(ServerTest, StreamedBodyArrivesWhole) {
  RunningServer running([](Request&, Response& res) {
    res.headers.Set("Content-Type", "application/gzip");
    res.Stream([](BodyWriter& out) {
      for (const char* part : {"first,", "", "second,", "third"}) ASSERT_TRUE(out.Write(part).has_value());
    });
  });
  Client client(running.port());
  auto res = client.Get("/backup");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(res.chunked());
  EXPECT_EQ(res[http::field::content_type], "application/gzip");
  EXPECT_EQ(res.body(), "first,second,third");
  // The connection stays usable after a streamed answer.
  EXPECT_EQ(client.Get("/again").body(), "first,second,third");
}

TEST(ServerTest, UpgradeHandsTheConnectionOver) {
  RunningServer running([](Request&, Response& res) {
    res.Upgrade([](UpgradedConnection&& conn) {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                std::to_string(conn.request.target().size()) + "\r\nConnection: close\r\n\r\n" +
                                std::string(conn.request.target());
      beast::error_code ec;
      net::write(conn.stream.socket(), net::buffer(reply), ec);
      conn.stream.socket().close(ec);
    });
  });
  EXPECT_EQ(Client(running.port()).Get("/ws/admin?token=t").body(), "/ws/admin?token=t");
}

TEST(ServerTest, OversizedBodyAndMalformedRequestsAreRefused) {
  ServerOptions options;
  options.bodyLimit = 16;
  RunningServer running([](Request&, Response& res) { res.Send(200, "text/plain", "ok"); }, options);
  Client big(running.port());
  EXPECT_EQ(big.Send(http::verb::post, "/restore", std::string(17, 'x')).result_int(), 413);
  EXPECT_EQ(Client(running.port()).Send(http::verb::post, "/restore", std::string(16, 'x')).body(), "ok");

  // A bad escape, and a NUL that would end the file name early while the
  // suffix checks still see ".png".
  for (const std::string target : {"/%zz", "/static/portal-1.js%00.png", "/%00"}) {
    Client bad(running.port());
    net::write(bad.stream.socket(), net::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    http::response<http::string_body> res;
    http::read(bad.stream, bad.buffer, res);
    EXPECT_EQ(res.result_int(), 400) << target;
  }
}

// How much body a request may carry is decided from its header, before a
// byte of the body is read: a phone cannot make the server hold megabytes.
// Only the owner's upload route takes a large body, streamed to a file that
// the handler reads and the server removes afterwards.
TEST(ServerTest, BodiesAreAllowedByRouteAndLargeUploadsGoToAFile) {
  testing::TempDir uploads;
  std::mutex mu;
  std::string seen_file;
  std::string seen_file_content;
  std::string seen_body;
  ServerOptions options;
  options.uploadDir = uploads.Path();
  options.bodyPolicy = BodyAllowances("s3cret", {"/upload"}, 1 << 20);
  RunningServer running(
      [&](Request& req, Response& res) {
        std::lock_guard lock(mu);
        seen_file = req.body_file;
        seen_body = req.body;
        seen_file_content = req.body_file.empty() ? "" : testing::TempDir::Read(req.body_file);
        res.Send(200, "text/plain", "ok");
      },
      options);
  const std::string token = "Bearer " + *GenerateToken("admin", "s3cret");
  const auto files_left = [&] {
    return std::distance(std::filesystem::directory_iterator(uploads.path()), std::filesystem::directory_iterator());
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    http::verb method;
    std::string target;
    size_t size;
    Headers headers;
    int status;
  };
  const size_t small = kSmallBodyLimit;
  for (const Case& c : {
           Case{"a JSON body at the limit", http::verb::post, "/api/admin/login", small, {}, 200},
           Case{"one byte over", http::verb::post, "/api/admin/login", small + 1, {}, 413},
           Case{"a missing path", http::verb::post, "/nowhere", 8 << 20, {}, 413},
           Case{"a GET takes no body", http::verb::get, "/", 1, {}, 413},
           Case{"an upload without the token", http::verb::post, "/upload", 200'000, {}, 413},
           Case{"an upload over its limit", http::verb::post, "/upload", (1 << 20) + 1, {{"Authorization", token}}, 413},
       }) {
    Client client(running.port());
    const auto res = client.Send(c.method, c.target, std::string(c.size, 'x'), true, c.headers);
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    if (c.status == 413) {
      EXPECT_EQ(res.body(), "{\"error\":\"request body too large\"}\n") << c.name;
      EXPECT_TRUE(client.ClosedByServer()) << c.name;
    }
    EXPECT_EQ(files_left(), 0) << c.name;
  }

  std::string archive(300'000, '\0');
  for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 7 % 251);
  Client owner(running.port());
  const auto res = owner.Send(http::verb::post, "/upload", archive, true, {{"Authorization", token}});
  EXPECT_EQ(res.result_int(), 200);
  std::lock_guard lock(mu);
  EXPECT_TRUE(seen_body.empty()) << "never held in memory";
  EXPECT_TRUE(seen_file.starts_with(uploads.Path())) << seen_file;
  EXPECT_TRUE(seen_file_content == archive) << "the file holds the body byte for byte";
  EXPECT_EQ(files_left(), 0) << "removed once the handler returned";
}

// One phone opening connection after connection cannot take every
// descriptor: at its cap its oldest idle connection makes room, and when all
// of its connections are busy the new one is closed at once. Other phones
// are unaffected, and a full server still accepts by closing the oldest idle.
TEST(ServerTest, ConnectionsAreCappedPerAddressAndInAll) {
  const Handler ok = [](Request&, Response& res) { res.Send(200, "text/plain", "ok"); };
  {
    SCOPED_TRACE("per address");
    RunningServer running(ok, ServerOptions{.maxConnections = 100, .maxPerPeer = 3});
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
      idle.push_back(std::make_unique<Client>(running.port()));
      EXPECT_EQ(idle.back()->Get("/").body(), "ok");
    }
    Client fourth(running.port());
    EXPECT_EQ(fourth.Get("/").body(), "ok");
    EXPECT_TRUE(idle[0]->ClosedByServer()) << "the oldest idle connection of that address made room";
    Client other(running.port(), "127.0.0.2");
    EXPECT_EQ(other.Get("/").body(), "ok") << "another address has its own count";
    EXPECT_EQ(idle[2]->Get("/").body(), "ok");
  }
  {
    SCOPED_TRACE("in all");
    RunningServer running(ok, ServerOptions{.maxConnections = 3, .maxPerPeer = 100});
    std::vector<std::unique_ptr<Client>> idle;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      idle.push_back(std::make_unique<Client>(running.port(), source));
      EXPECT_EQ(idle.back()->Get("/").body(), "ok");
    }
    Client late(running.port(), "127.0.0.5");
    EXPECT_EQ(late.Get("/").body(), "ok");
    EXPECT_TRUE(idle[0]->ClosedByServer()) << "the oldest idle connection of anyone made room";
  }
  {
    SCOPED_TRACE("all busy");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    RunningServer running(
        [&](Request&, Response& res) {
          ++waiting;
          released.wait();
          res.Send(200, "text/plain", "ok");
        },
        ServerOptions{.maxConnections = 100, .maxPerPeer = 2});
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 2; ++i) {
      busy.push_back(std::make_unique<Client>(running.port()));
      http::request<http::string_body> req{http::verb::get, "/slow", 11};
      req.set(http::field::host, "localhost");
      http::write(busy.back()->stream, req);
    }
    testing::WaitUntil([&] { return waiting >= 2; }, "both slow requests in their handlers");
    Client refused(running.port());
    EXPECT_TRUE(refused.ClosedByServer()) << "no idle connection to close: the new one goes";
    release.set_value();
    for (auto& c : busy) {
      http::response<http::string_body> res;
      http::read(c->stream, c->buffer, res);
      EXPECT_EQ(res.body(), "ok") << "busy connections are never cut";
    }
  }
}

// Connections opened back to back, faster than the server closes the ones
// it picks to make room: the caps hold all the same, per address and in all.
TEST(ServerTest, BurstsKeepToTheCaps) {
  const Handler ok = [](Request&, Response& res) { res.Send(200, "text/plain", "ok"); };
  struct Case {
    const char* name;
    size_t addresses, each, maxConnections, maxPerPeer, expectOpen;
  };
  for (const Case& c : {Case{"one address", 1, 200, 100, 8, 8}, Case{"many addresses", 20, 20, 50, 100, 50}}) {
    SCOPED_TRACE(c.name);
    RunningServer running(ok, ServerOptions{.maxConnections = c.maxConnections, .maxPerPeer = c.maxPerPeer});
    std::vector<std::unique_ptr<Client>> burst;
    for (size_t a = 0; a < c.addresses; ++a) {
      const std::string source = "127.0.2." + std::to_string(a + 1);
      for (size_t i = 0; i < c.each; ++i) burst.push_back(std::make_unique<Client>(running.port(), source.c_str()));
    }
    // Every pending connection taken and every picked one closed: the count
    // stops moving.
    const auto open = [&] {
      return std::ranges::count_if(burst, [](const auto& client) {
        pollfd p{.fd = client->stream.socket().native_handle(), .events = POLLIN | POLLRDHUP, .revents = 0};
        return ::poll(&p, 1, 0) == 0;
      });
    };
    long last = -1;
    for (int steady = 0, i = 0; steady < 5 && i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const long now = open();
      steady = now == last ? steady + 1 : 0;
      last = now;
    }
    EXPECT_EQ(open(), static_cast<long>(c.expectOpen));
    Client late(running.port(), "127.0.3.1");
    EXPECT_EQ(late.Get("/").body(), "ok") << "room is still made for a newcomer";
  }
}

TEST(ServerTest, StalledRequestIsDroppedAfterReadTimeout) {
  ServerOptions options;
  options.readTimeout = std::chrono::milliseconds(200);
  RunningServer running([](Request&, Response& res) { res.Send(200, "text/plain", "ok"); }, options);
  Client client(running.port());
  net::write(client.stream.socket(), net::buffer(std::string("GET / HTTP/1.1\r\nHost:")));
  EXPECT_TRUE(client.ClosedByServer());
}

TEST(ServerTest, PortInUseFailsListen) {
  RunningServer first([](Request&, Response&) {});
  Server second(ServerOptions{.address = "127.0.0.1:" + std::to_string(first.port())}, [](Request&, Response&) {});
  auto result = second.ListenAndServe();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use");
}

TEST(ServerTest, RequestInFlightFinishesDuringShutdown) {
  Gate gate;
  Server server(ServerOptions{.address = "127.0.0.1:0"}, [&](Request&, Response& res) {
    gate.Arrive();
    res.Send(200, "text/plain", "finished");
  });
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  while (server.port() == 0) std::this_thread::yield();
  const unsigned short port = server.port();

  Client idle(port);  // a kept-alive connection with nothing in flight
  auto in_flight = std::async(std::launch::async, [&] { return Client(port).Get("/slow"); });
  gate.WaitArrived();

  auto shutdown = std::async(std::launch::async, [&] { return server.Shutdown(std::chrono::seconds(10)); });
  // New connections are refused once shutdown has begun...
  while (CanConnect(port)) std::this_thread::yield();
  // ...idle ones are closed...
  EXPECT_TRUE(idle.ClosedByServer());
  // ...and the request in flight still gets its answer.
  gate.Open();
  auto res = in_flight.get();
  EXPECT_EQ(res.body(), "finished");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(shutdown.get().has_value());
  auto served = serving.get();
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().message(), kServerClosed);
  EXPECT_TRUE(served.error().Is(ErrorKind::kClosed));
}

TEST(ServerTest, ShutdownGivesUpWhenTimeRunsOut) {
  Gate gate;
  auto server = std::make_unique<Server>(ServerOptions{.address = "127.0.0.1:0"}, [&](Request&, Response& res) {
    gate.Arrive();
    res.Send(200, "text/plain", "late");
  });
  auto serving = std::async(std::launch::async, [&] { return server->ListenAndServe(); });
  while (server->port() == 0) std::this_thread::yield();
  auto in_flight = GetInBackground(server->port(), "/stuck");
  gate.WaitArrived();
  EXPECT_FALSE(server->Shutdown(std::chrono::milliseconds(100)).has_value());
  gate.Open();
  serving.get();
  server.reset();  // the abandoned connection goes with the server
  EXPECT_EQ(in_flight.get(), "cut off");
}


size_t ThreadsOfThisProcess() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Two listeners on one runtime: the runtime's threads are all they add, and
// one drains and goes while the other serves on.
TEST(ServerRuntimeTest, ListenersShareItsThreadsAndDrainApart) {
  Gate gate;
  const Handler handler = [&](Request& req, Response& res) {
    if (req.path == "/stuck") gate.Arrive();
    res.Send(200, "text/plain", "ok " + req.path);
  };
  ServerRuntime runtime({.ioThreads = 2, .maxWorkers = 4});
  // A sanitizer starts a thread of its own with the process's first new
  // thread: that one comes before the count.
  std::thread([] {}).join();
  const size_t before = ThreadsOfThisProcess();
  auto first = std::make_unique<Server>(ServerOptions{.address = "127.0.0.1:0"}, handler, runtime);
  Server second(ServerOptions{.address = "127.0.0.1:0"}, handler, runtime);
  ASSERT_TRUE(first->Listen().has_value());
  ASSERT_TRUE(second.Listen().has_value());
  runtime.Start();
  runtime.Start();
  EXPECT_EQ(ThreadsOfThisProcess(), before + 2);
  EXPECT_EQ(Client(first->port()).Get("/a").body(), "ok /a");
  EXPECT_EQ(Client(second.port()).Get("/b").body(), "ok /b");

  // A request stuck past the first listener's shutdown limit is cut off;
  // the second listener is not touched.
  auto stuck = GetInBackground(first->port(), "/stuck");
  gate.WaitArrived();
  const unsigned short first_port = first->port();
  auto drained = first->Shutdown(std::chrono::milliseconds(100));
  ASSERT_FALSE(drained.has_value());
  EXPECT_EQ(drained.error().message(), "requests still in progress when the shutdown time ran out");
  EXPECT_EQ(stuck.get(), "cut off");
  EXPECT_FALSE(CanConnect(first_port));
  EXPECT_EQ(Client(second.port()).Get("/c").body(), "ok /c");
  gate.Open();
  first.reset();  // its handler may still be finishing on a worker
  EXPECT_EQ(Client(second.port()).Get("/d").body(), "ok /d");
  EXPECT_TRUE(second.Shutdown(std::chrono::seconds(5)).has_value());
}

TEST(ServerRuntimeTest, RelocatableServerMovesOnTheSharedThreads) {
  ServerRuntime runtime({.ioThreads = 1});
  RelocatableServer moving(ServerOptions{}, [](Request& req, Response& res) { res.Send(200, "text/plain", req.path); },
                           runtime);
  runtime.Start();
  ASSERT_TRUE(moving.MoveTo("127.0.0.1:0").has_value());
  const unsigned short old_port = moving.port();
  EXPECT_EQ(Client(old_port).Get("/here").body(), "/here");

  // A port already taken: the error names it, and the listener stays.
  Server taken(ServerOptions{.address = "127.0.0.1:0"}, [](Request&, Response&) {}, runtime);
  ASSERT_TRUE(taken.Listen().has_value());
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  auto refused = moving.MoveTo(busy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "listen tcp " + busy + ": bind: address already in use");
  EXPECT_EQ(moving.port(), old_port);

  ASSERT_TRUE(moving.MoveTo(":0").has_value());
  EXPECT_NE(moving.port(), old_port);
  EXPECT_EQ(Client(moving.port()).Get("/moved").body(), "/moved");
  while (CanConnect(old_port)) std::this_thread::yield();
  moving.StopAccepting();
  EXPECT_TRUE(moving.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(5)).has_value());
}

}  // namespace
}  // namespace quenlark::web
