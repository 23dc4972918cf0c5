// The HTTP server over real loopback sockets: blocking handlers off the I/O
// threads, keep-alive, streamed bodies, upgrades, limits, time-outs and the
// graceful shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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
  explicit Client(unsigned short port) : stream(ioc) { stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port)); }

  http::response<http::string_body> Send(http::verb method, std::string target, std::string body = "",
                                         bool keep_alive = true) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "localhost");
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
  options.body_limit = 16;
  RunningServer running([](Request&, Response& res) { res.Send(200, "text/plain", "ok"); }, options);
  Client big(running.port());
  EXPECT_EQ(big.Send(http::verb::post, "/restore", std::string(17, 'x')).result_int(), 413);
  EXPECT_EQ(Client(running.port()).Send(http::verb::post, "/restore", std::string(16, 'x')).body(), "ok");

  Client bad(running.port());
  net::write(bad.stream.socket(), net::buffer(std::string("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n")));
  http::response<http::string_body> res;
  http::read(bad.stream, bad.buffer, res);
  EXPECT_EQ(res.result_int(), 400);
}

TEST(ServerTest, StalledRequestIsDroppedAfterReadTimeout) {
  ServerOptions options;
  options.read_timeout = std::chrono::milliseconds(200);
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
}

TEST(ServerTest, ShutdownGivesUpWhenTimeRunsOut) {
  Gate gate;
  auto server = std::make_unique<Server>(ServerOptions{.address = "127.0.0.1:0"}, [&](Request&, Response& res) {
    gate.Arrive();
    res.Send(200, "text/plain", "late");
  });
  auto serving = std::async(std::launch::async, [&] { return server->ListenAndServe(); });
  while (server->port() == 0) std::this_thread::yield();
  auto in_flight = std::async(std::launch::async, [port = server->port()] {
    try {
      return Client(port).Get("/stuck").body();
    } catch (const std::exception&) {
      return std::string("cut off");
    }
  });
  gate.WaitArrived();
  EXPECT_FALSE(server->Shutdown(std::chrono::milliseconds(100)).has_value());
  gate.Open();
  serving.get();
  server.reset();  // the abandoned connection goes with the server
  EXPECT_EQ(in_flight.get(), "cut off");
}

}  // namespace
}  // namespace quenlark::web
