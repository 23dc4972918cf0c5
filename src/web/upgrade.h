// The connection handed over by Response::Upgrade (WebSocket). Only code that
// speaks Beast itself (the event hub) includes this header.
//
// The stream is open, its time-out cleared, and the request's headers are
// read (no body). `buffer` holds any bytes the client sent after the request
// (hand it to the WebSocket stream before accepting). The stream's executor
// belongs to the server's I/O context: use asynchronous operations only.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/http.h"

namespace quenlark::web {

struct UpgradedConnection {
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::beast::flat_buffer buffer;
};

}  // namespace quenlark::web
