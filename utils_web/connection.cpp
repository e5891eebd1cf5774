// The HTTP/1.1 and WebSocket connections: the one translation unit that
// instantiates Beast, so the rest of the library compiles without it.
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "utils_base/logger.hpp"
#include "utils_web/application.hpp"
#include "utils_web/form_parser.hpp"

namespace utils_web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using utils_base::logger;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void logSpawnFailure(std::exception_ptr error) {
  if (error) logger.logWithTrace(utils_base::ERROR, "connection ended with an error", error);
}

RequestInfo requestInfo(const http::request<http::string_body>& req, const std::string& remote_ip) {
  RequestInfo info;
  info.method = std::string(req.method_string());
  info.uri = std::string(req.target());
  const std::size_t question = info.uri.find('?');
  info.path = info.uri.substr(0, question);
  if (question != std::string::npos) info.query = info.uri.substr(question + 1);
  for (const auto& field : req) info.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  info.body = req.body();
  info.remote_ip = remote_ip;
  return info;
}

template <class Body>
void copyHeaders(http::response<Body>& res, const ResponseState& state) {
  for (const auto& [name, value] : state.headers) res.insert(name, value);
  if (res.find(http::field::content_type) == res.end() && state.status != 304 && state.status != 204) {
    res.set(http::field::content_type, "text/html; charset=UTF-8");
  }
}

// Writes the answer; returns false when the connection broke.
asio::awaitable<bool> writeResponse(beast::tcp_stream& stream, ResponseState& state, unsigned version,
                                    bool keep_alive) {
  const auto status = static_cast<http::status>(state.status);
  beast::error_code ec;
  if (state.file) {
    http::file_body::value_type file;
    beast::file opened;
    opened.native_handle(state.file->release());
    file.reset(std::move(opened), ec);
    if (ec) {
      // Gone between lookup and open.
      state = ResponseState{404, {{"Content-Type", "text/html; charset=UTF-8"}}, errorPage(404), {}, state.head_only, true};
    } else if (state.head_only) {
      http::response<http::empty_body> res{status, version};
      copyHeaders(res, state);
      res.content_length(file.size());
      res.keep_alive(keep_alive);
      std::tie(ec, std::ignore) = co_await http::async_write(stream, res, kTuple);
      co_return !ec;
    } else {
      http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(file)),
                                          std::make_tuple(status, version)};
      copyHeaders(res, state);
      res.prepare_payload();
      res.keep_alive(keep_alive);
      std::tie(ec, std::ignore) = co_await http::async_write(stream, res, kTuple);
      co_return !ec;
    }
  }
  http::response<http::string_body> res{static_cast<http::status>(state.status), version};
  copyHeaders(res, state);
  res.keep_alive(keep_alive);
  const bool bodiless = state.status == 304 || state.status == 204 || state.status < 200;
  if (!bodiless) {
    res.content_length(state.body.size());
    if (!state.head_only) res.body() = std::move(state.body);
  }
  std::tie(ec, std::ignore) = co_await http::async_write(stream, res, kTuple);
  co_return !ec;
}

// An error page on a connection about to close (limits, malformed requests).
asio::awaitable<void> refuse(beast::tcp_stream& stream, int status) {
  ResponseState state{status, {}, errorPage(status), {}, false, true};
  stream.expires_after(std::chrono::seconds(5));
  if (!co_await writeResponse(stream, state, 11, false)) co_return;
  // Read and drop what the client is still sending for a moment: closing with
  // unread data makes the kernel reset the connection, and the client would
  // lose the answer.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> scratch;
  for (std::size_t drained = 0; drained < 4 * 1024 * 1024;) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (read_ec) break;
    drained += n;
  }
}

// ---- WebSocket ----

struct WebSocketConnection : std::enable_shared_from_this<WebSocketConnection> {
  explicit WebSocketConnection(beast::tcp_stream&& stream)
      : ws(std::move(stream)),
        wake_timer(ws.get_executor(), asio::steady_timer::time_point::max()),
        drained_timer(ws.get_executor(), asio::steady_timer::time_point::max()) {}

  void abort() {
    outbox->closing = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    wake_timer.cancel();
    drained_timer.cancel();
  }

  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake_timer;
  asio::steady_timer drained_timer;
  std::shared_ptr<WebSocketOutbox> outbox = std::make_shared<WebSocketOutbox>();
};

asio::awaitable<void> writeWebSocketMessages(std::shared_ptr<WebSocketConnection> conn) {
  WebSocketOutbox& outbox = *conn->outbox;
  while (!outbox.closing) {
    if (outbox.messages.empty()) {
      conn->drained_timer.cancel();
      conn->wake_timer.expires_at(asio::steady_timer::time_point::max());
      co_await conn->wake_timer.async_wait(kTuple);
      continue;
    }
    std::string message = std::move(outbox.messages.front());
    outbox.messages.pop_front();
    conn->ws.text(true);
    auto [ec, n] = co_await conn->ws.async_write(asio::buffer(message), kTuple);
    outbox.queued_bytes -= std::min(outbox.queued_bytes, message.size());
    if (ec) {
      conn->abort();
      break;
    }
  }
  conn->drained_timer.cancel();
}

asio::awaitable<void> serveWebSocket(std::shared_ptr<Application> app, beast::tcp_stream stream,
                                     http::request<http::string_body> req, RequestInfo info,
                                     std::chrono::steady_clock::time_point started) {
  SimpleWebServer& server = *app->_server;
  auto conn = std::make_shared<WebSocketConnection>(std::move(stream));
  auto handler = std::make_shared<WebSocketHandler>(server, info.path, conn->outbox);
  if (!handler->check_origin(info.header("Origin").value_or(""))) {
    app->logRequest(403, info, std::chrono::steady_clock::now() - started);
    co_await refuse(conn->ws.next_layer(), 403);
    co_return;
  }
  beast::get_lowest_layer(conn->ws).expires_never();
  conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  conn->ws.read_message_max(app->limits.websocket_message_limit);
  auto [accept_ec] = co_await conn->ws.async_accept(req, kTuple);
  if (accept_ec) co_return;
  app->logRequest(101, info, std::chrono::steady_clock::now() - started);

  std::weak_ptr<WebSocketConnection> weak = conn;
  conn->outbox->wake = [weak] {
    if (auto c = weak.lock()) c->wake_timer.cancel();
  };
  conn->outbox->abort = [weak] {
    if (auto c = weak.lock()) c->abort();
  };
  asio::co_spawn(conn->ws.get_executor(), writeWebSocketMessages(conn), logSpawnFailure);

  try {
    server._onWebSocketOpen(handler);
  } catch (...) {
    logger.exception("Uncaught exception in WebSocket open " + info.path);
    conn->abort();
  }
  while (!conn->outbox->closing) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await conn->ws.async_read(buffer, kTuple);
    if (ec) break;
    try {
      server._onWebSocketMessage(*handler, beast::buffers_to_string(buffer.data()), !conn->ws.got_text());
    } catch (...) {
      logger.exception("Uncaught exception in WebSocket message " + info.path);
      conn->abort();
      break;
    }
    // One message at a time: its reply goes out before the next is read.
    while (!conn->outbox->messages.empty() && !conn->outbox->closing) {
      conn->drained_timer.expires_at(asio::steady_timer::time_point::max());
      co_await conn->drained_timer.async_wait(kTuple);
    }
  }
  conn->outbox->closing = true;
  conn->wake_timer.cancel();
  if (server._websocket_clients.contains(*handler)) {
    try {
      server._onWebSocketClose(*handler);
    } catch (...) {
      logger.exception("Uncaught exception in WebSocket close " + info.path);
    }
  }
  conn->outbox->wake = nullptr;
  conn->outbox->abort = nullptr;
}

// ---- HTTP ----

asio::awaitable<void> serveConnection(std::shared_ptr<Application> app, tcp::socket socket) {
  const ConnectionLimits& limits = app->limits;
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  std::string remote_ip = ec ? std::string() : remote.address().to_string();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0) {
      // Idle between requests: wait for the first byte of the next one.
      stream.expires_after(limits.idle_timeout);
      auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (read_ec) break;
      buffer.commit(n);
    }
    const auto started = std::chrono::steady_clock::now();
    stream.expires_after(limits.request_deadline);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec == http::error::header_limit) {
      co_await refuse(stream, 431);
      break;
    }
    if (ec == http::error::body_limit) {  // a declared Content-Length over the limit
      co_await refuse(stream, 413);
      break;
    }
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      break;
    }
    if (ec) {
      co_await refuse(stream, 400);
      break;
    }
    if (parser.content_length() && *parser.content_length() > limits.body_limit) {
      co_await refuse(stream, 413);
      break;
    }
    if (!parser.is_done()) {
      std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, kTuple);
      if (ec == http::error::body_limit) {
        co_await refuse(stream, 413);
        break;
      }
      if (ec) break;
    }
    http::request<http::string_body> req = parser.release();
    stream.expires_never();
    RequestInfo info = requestInfo(req, remote_ip);
    std::optional<RouteMatch> match = app->match(info.path);

    if (match && match->route->route.handler.kind == HandlerClass::Kind::WebSocket && websocket::is_upgrade(req)) {
      co_await serveWebSocket(app, std::move(stream), std::move(req), std::move(info), started);
      co_return;
    }

    ResponseState response;
    std::optional<MainHandler> handler;
    if (!match) {
      response = ResponseState{404, {}, errorPage(404), {}, info.method == "HEAD", true};
    } else {
      std::vector<std::string> args;
      for (const auto& arg : match->groups.args) args.push_back(percentDecode(arg, false));
      std::map<std::string, std::string> kwargs;
      for (const auto& [key, value] : match->groups.kwargs) kwargs.emplace(key, percentDecode(value, false));
      handler.emplace(*app->_server, std::move(info), std::move(args), std::move(kwargs));
      co_await app->serve(*handler, *match);
      response = std::move(handler->response());
    }
    const RequestInfo& served = handler ? handler->request() : info;
    const bool keep_alive = req.keep_alive();
    const int status = response.status;
    stream.expires_after(limits.request_deadline);
    const bool written = co_await writeResponse(stream, response, req.version(), keep_alive);
    app->logRequest(status, served, std::chrono::steady_clock::now() - started);
    if (!written || !keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

namespace {

asio::awaitable<void> acceptConnections(std::shared_ptr<Application> app, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: pause rather than spin.
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor->get_executor(), serveConnection(app, std::move(socket)), logSpawnFailure);
  }
}

}  // namespace

void Application::listen(asio::io_context& ioc, const std::string& address, int port) {
  auto acceptor = std::make_shared<tcp::acceptor>(ioc);
  tcp::endpoint endpoint;
  if (address.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    beast::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (ec) {
      // No IPv6 on this host: every IPv4 interface instead.
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      acceptor->open(endpoint.protocol());
    } else {
      acceptor->set_option(asio::ip::v6_only(false));
    }
  } else {
    endpoint = tcp::endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
    acceptor->open(endpoint.protocol());
  }
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen(asio::socket_base::max_listen_connections);
  bound_port_ = acceptor->local_endpoint().port();
  asio::co_spawn(ioc, acceptConnections(shared_from_this(), acceptor), logSpawnFailure);
}

}  // namespace utils_web
