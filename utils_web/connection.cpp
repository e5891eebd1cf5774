// The HTTP/1.1 and WebSocket connections: the one translation unit that
// instantiates Beast, so the rest of the library compiles without it.
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "utils_base/async_event.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_web/application.hpp"
#include "utils_web/form_parser.hpp"
#include "utils_web/transfer_coding.hpp"
#include "utils_web/websocket_handler.hpp"

namespace utils_web {
// A WebSocket reads through this: what came with the upgrade request (the
// client's first frames) is read before the socket.
using PrefixedStream = boost::beast::buffered_read_stream<boost::beast::tcp_stream, boost::beast::flat_buffer>;
}  // namespace utils_web

namespace boost::beast {
// The closing handshake tears down the TCP stream beneath the buffer.
inline void teardown(role_type role, utils_web::PrefixedStream& stream, error_code& ec) {
  teardown(role, stream.next_layer(), ec);
}
template <class TeardownHandler>
void async_teardown(role_type role, utils_web::PrefixedStream& stream, TeardownHandler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}
}  // namespace boost::beast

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

RequestInfo requestInfo(http::request<http::string_body>& req, const std::string& remote_ip) {
  RequestInfo info;
  info.method = std::string(req.method_string());
  info.uri = std::string(req.target());
  const std::size_t question = info.uri.find('?');
  info.path = info.uri.substr(0, question);
  if (question != std::string::npos) info.query = info.uri.substr(question + 1);
  for (const auto& field : req) info.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  info.body = std::move(req.body());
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

struct WriteOutcome {
  beast::error_code ec;
  std::size_t written = 0;  // bytes, head included
};

// Writes a message piece by piece; each piece must go out within `progress`,
// so a client that keeps reading gets all of it however long that takes.
template <class Body>
asio::awaitable<WriteOutcome> writeMessage(beast::tcp_stream& stream, http::response<Body>& res,
                                           std::chrono::steady_clock::duration progress) {
  http::response_serializer<Body> serializer(res);
  WriteOutcome outcome;
  while (!serializer.is_done()) {
    stream.expires_after(progress);
    auto [ec, n] = co_await http::async_write_some(stream, serializer, kTuple);
    outcome.written += n;
    if (ec) {
      outcome.ec = ec;
      break;
    }
  }
  co_return outcome;
}

asio::awaitable<WriteOutcome> writeResponse(beast::tcp_stream& stream, ResponseState& state, unsigned version,
                                            bool keep_alive, std::chrono::steady_clock::duration progress) {
  const auto status = static_cast<http::status>(state.status);
  if (state.file) {
    beast::error_code ec;
    http::file_body::value_type file;
    beast::file opened;
    opened.native_handle(state.file->release());
    file.reset(std::move(opened), ec);
    if (ec) {
      // Gone between lookup and open.
      state = ResponseState::error(404, state.head_only);
    } else if (state.head_only) {
      http::response<http::empty_body> res{status, version};
      copyHeaders(res, state);
      res.content_length(file.size());
      res.keep_alive(keep_alive);
      co_return co_await writeMessage(stream, res, progress);
    } else {
      http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(file)),
                                          std::make_tuple(status, version)};
      copyHeaders(res, state);
      res.prepare_payload();
      res.keep_alive(keep_alive);
      co_return co_await writeMessage(stream, res, progress);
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
  co_return co_await writeMessage(stream, res, progress);
}

// An error page on a connection about to close (limits, malformed requests).
asio::awaitable<void> refuse(beast::tcp_stream& stream, int status) {
  ResponseState state = ResponseState::error(status, false);
  if ((co_await writeResponse(stream, state, 11, false, std::chrono::seconds(5))).ec) co_return;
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

// The client went away or took too long: nobody is left to answer.
bool isGone(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe;
}

// A status to refuse a request with for its head alone, 0 when it may be read on.
int headerFault(const http::request_parser<http::string_body>& parser) {
  const auto& req = parser.get();
  std::vector<std::string_view> codings;
  for (auto [it, end] = req.equal_range(http::field::transfer_encoding); it != end; ++it) {
    codings.push_back(it->value());
  }
  if (int status = transferCodingFault(codings)) return status;
  // The parser's own reading of the field must agree, or the body would be
  // framed one way here and another way by the parser.
  if (!codings.empty() && !parser.chunked()) return 400;
  if (req.version() >= 11 && req.count(http::field::host) != 1) return 400;
  return 0;
}

// ---- WebSocket ----

struct WebSocketConnection : std::enable_shared_from_this<WebSocketConnection> {
  WebSocketConnection(RequestDispatcher& dispatcher, beast::tcp_stream&& stream, const beast::flat_buffer& early,
                      std::shared_ptr<WebSocketHandler> handler_)
      : dispatcher(dispatcher),
        ws(std::move(stream)),
        outbox_ready(ws.get_executor()),
        outbox_drained(ws.get_executor()),
        handler(std::move(handler_)) {
    auto& buffer = ws.next_layer().buffer();
    buffer.commit(asio::buffer_copy(buffer.prepare(early.size()), early.data()));
  }

  void abort() {
    outbox->closing = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    outbox_ready.notify();
    outbox_drained.notify();
  }

  // The close path: the hook runs and the client leaves the registry, once,
  // whether the client's close frame or the end of the connection comes first.
  void leaveRegistry() {
    if (left) return;
    left = true;
    try {
      dispatcher.webSocketClosed(*handler);
    } catch (...) {
      logger.exception("Uncaught exception in WebSocket close " + utils_base::logValue(handler->request_path()));
    }
  }

  RequestDispatcher& dispatcher;
  websocket::stream<PrefixedStream> ws;
  utils_base::AsyncEvent outbox_ready;    // a message was queued or the connection closes
  utils_base::AsyncEvent outbox_drained;  // the writer has sent everything queued
  std::shared_ptr<WebSocketOutbox> outbox;
  std::shared_ptr<WebSocketHandler> handler;
  bool left = false;
};

asio::awaitable<void> writeWebSocketMessages(std::shared_ptr<WebSocketConnection> conn) {
  WebSocketOutbox& outbox = *conn->outbox;
  while (!outbox.closing) {
    if (outbox.messages.empty()) {
      conn->outbox_drained.notify();
      co_await conn->outbox_ready.wait();
      continue;
    }
    std::string message = std::move(outbox.messages.front());
    outbox.messages.pop_front();
    outbox.queued_bytes -= std::min(outbox.queued_bytes, message.size());
    outbox.sending = true;
    conn->ws.text(true);
    auto [ec, n] = co_await conn->ws.async_write(asio::buffer(message), kTuple);
    outbox.sending = false;
    if (ec) {
      conn->abort();
      break;
    }
  }
  conn->outbox_drained.notify();
}

asio::awaitable<void> serveWebSocket(std::shared_ptr<Application> app, beast::tcp_stream stream,
                                     const beast::flat_buffer& early, http::request<http::string_body> req,
                                     RequestInfo info, std::vector<std::string> args,
                                     std::map<std::string, std::string> kwargs,
                                     std::chrono::steady_clock::time_point started) {
  RequestDispatcher& dispatcher = app->dispatcher();
  auto outbox = std::make_shared<WebSocketOutbox>();
  auto conn = std::make_shared<WebSocketConnection>(dispatcher, std::move(stream), early,
                                                    std::make_shared<WebSocketHandler>(info.path, outbox));
  conn->outbox = outbox;
  WebSocketHandler& handler = *conn->handler;
  if (!handler.check_origin(info.header("Origin").value_or(""))) {
    app->logRequest(403, info, std::chrono::steady_clock::now() - started);
    co_await refuse(conn->ws.next_layer().next_layer(), 403);
    co_return;
  }
  beast::get_lowest_layer(conn->ws).expires_never();
  conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  conn->ws.read_message_max(app->limits.websocket_message_limit);
  auto [accept_ec] = co_await conn->ws.async_accept(req, kTuple);
  if (accept_ec) co_return;
  app->logRequest(101, info, std::chrono::steady_clock::now() - started);

  std::weak_ptr<WebSocketConnection> weak = conn;
  outbox->wake = [weak] {
    if (auto c = weak.lock()) c->outbox_ready.notify();
  };
  outbox->abort = [weak] {
    if (auto c = weak.lock()) c->abort();
  };
  // The client's close frame ends the client at once: sends to it fail from
  // now on, and it leaves the registry while the closing handshake finishes.
  conn->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    auto c = weak.lock();
    if (!c) return;
    c->outbox->closing = true;
    c->outbox_ready.notify();
    asio::post(c->ws.get_executor(), [c] { c->leaveRegistry(); });
  });
  asio::co_spawn(conn->ws.get_executor(), writeWebSocketMessages(conn), logSpawnFailure);

  try {
    dispatcher.webSocketOpened(conn->handler, args, kwargs);
  } catch (...) {
    logger.exception("Uncaught exception in WebSocket open " + utils_base::logValue(info.path));
    conn->abort();
  }
  while (!outbox->closing) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await conn->ws.async_read(buffer, kTuple);
    if (ec) break;
    try {
      dispatcher.webSocketMessage(handler, beast::buffers_to_string(buffer.data()), !conn->ws.got_text());
    } catch (...) {
      logger.exception("Uncaught exception in WebSocket message " + utils_base::logValue(info.path));
      conn->abort();
      break;
    }
    // One message at a time: its reply goes out before the next is read.
    while ((!outbox->messages.empty() || outbox->sending) && !outbox->closing) {
      co_await conn->outbox_drained.wait();
    }
  }
  outbox->closing = true;
  conn->outbox_ready.notify();
  conn->leaveRegistry();
  outbox->wake = nullptr;
  outbox->abort = nullptr;
}

// ---- HTTP ----

// Reads the body the parser's head announced, holding its bytes in the
// server's body budget. Returns the status to refuse the request with, 0 when
// the body is read, -1 when the client is gone.
asio::awaitable<int> readBody(Application& app, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                              http::request_parser<http::string_body>& parser, BodyBudget::Lease& lease) {
  const ConnectionLimits& limits = app.limits;
  beast::error_code ec;
  if (auto length = parser.content_length()) {
    // The body's room is taken at once, before any of it is read.
    if (!lease.resize(static_cast<std::size_t>(*length), limits.body_budget)) co_return 503;
    std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, kTuple);
  } else {
    // Chunked: the room grows as the chunks come.
    while (!parser.is_done()) {
      std::tie(ec, std::ignore) = co_await http::async_read_some(stream, buffer, parser, kTuple);
      if (ec) break;
      if (!lease.resize(parser.get().body().size(), limits.body_budget)) co_return 503;
    }
  }
  if (!ec) co_return 0;
  if (ec == http::error::body_limit) co_return 413;
  // A body the client ended early is as malformed as a bad chunk.
  if (ec == http::error::partial_message) co_return 400;
  if (isGone(ec)) co_return -1;
  co_return 400;
}

asio::awaitable<void> serveConnection(std::shared_ptr<Application> app, tcp::socket socket) {
  const ConnectionLimits& limits = app->limits;
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  std::string remote_ip = ec ? std::string() : remote.address().to_string();
  beast::tcp_stream stream(std::move(socket));
  ConnectionTable::Entry entry(app->connections, [&stream] {
    beast::error_code ignored;
    stream.socket().close(ignored);
  });
  beast::flat_buffer buffer;
  bool served_one = false;
  for (;;) {
    if (buffer.size() == 0) {
      // Waiting for the first byte of a request: a new connection gets the
      // request deadline, one that has completed a request the idle time.
      entry.idle();
      stream.expires_after(served_one ? limits.idle_timeout : limits.request_deadline);
      auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      entry.busy();
      if (read_ec || entry.evicted()) break;
      buffer.commit(n);
    }
    const auto started = std::chrono::steady_clock::now();
    stream.expires_after(limits.request_deadline);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec == http::error::header_limit) {
      // The parser takes the request line alone first: when it has it, the
      // fields are what is too large.
      co_await refuse(stream, parser.get().target().empty() ? 414 : 431);
      break;
    }
    if (ec == http::error::body_limit) {  // a declared Content-Length over the limit
      co_await refuse(stream, 413);
      break;
    }
    if (isGone(ec)) break;
    if (ec) {
      co_await refuse(stream, 400);
      break;
    }
    if (int status = headerFault(parser)) {
      co_await refuse(stream, status);
      break;
    }
    if (parser.content_length() && *parser.content_length() > limits.body_limit) {
      co_await refuse(stream, 413);
      break;
    }
    BodyBudget::Lease lease(app->body_budget);
    if (!parser.is_done()) {
      const int status = co_await readBody(*app, stream, buffer, parser, lease);
      if (status < 0) break;
      if (status > 0) {
        co_await refuse(stream, status);
        break;
      }
    }
    http::request<http::string_body> req = parser.release();
    stream.expires_never();
    RequestInfo info = requestInfo(req, remote_ip);
    std::optional<RouteMatch> match = app->match(info.path);
    std::vector<std::string> args;
    std::map<std::string, std::string> kwargs;
    if (match) {
      for (const auto& arg : match->groups.args) args.push_back(percentDecode(arg, false));
      for (const auto& [key, value] : match->groups.kwargs) kwargs.emplace(key, percentDecode(value, false));
    }

    if (match && match->route->route.handler.kind == HandlerClass::Kind::WebSocket && websocket::is_upgrade(req)) {
      co_await serveWebSocket(app, std::move(stream), buffer, std::move(req), std::move(info), std::move(args),
                              std::move(kwargs), started);
      co_return;
    }

    ResponseState response;
    std::optional<MainHandler> handler;
    if (!match) {
      response = ResponseState::error(404, info.method == "HEAD");
    } else {
      handler.emplace(app->handlerContext(), std::move(info), std::move(args), std::move(kwargs));
      co_await app->serve(*handler, *match);
      response = std::move(handler->response());
    }
    const RequestInfo& served = handler ? handler->request() : info;
    const bool keep_alive = req.keep_alive();
    const int status = response.status;
    const WriteOutcome outcome =
        co_await writeResponse(stream, response, req.version(), keep_alive, limits.request_deadline);
    app->logRequest(status, served, std::chrono::steady_clock::now() - started);
    if (outcome.ec) {
      logger.warning("response cut short after " + std::to_string(outcome.written) + " bytes: " +
                     std::to_string(status) + " " + requestSummary(served) + ": " + outcome.ec.message());
      break;
    }
    if (!keep_alive) break;
    served_one = true;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// A connection over the cap with no idle one to give way: 503, then closed.
asio::awaitable<void> refuseConnection(tcp::socket socket, std::shared_ptr<std::size_t> refusing) {
  beast::tcp_stream stream(std::move(socket));
  co_await refuse(stream, 503);
  --*refusing;
}

// At most this many refusals are under way at once; beyond them a
// connection over the cap is closed without an answer.
constexpr std::size_t kMaxRefusing = 16;

asio::awaitable<void> acceptConnections(std::shared_ptr<Application> app, std::shared_ptr<tcp::acceptor> acceptor) {
  auto refusing = std::make_shared<std::size_t>(0);
  std::size_t refused = 0;
  std::optional<std::chrono::steady_clock::time_point> last_report;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: pause rather than spin.
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (!app->connections.makeRoom(app->limits.max_connections)) {
      ++refused;
      const auto now = std::chrono::steady_clock::now();
      if (!last_report || now - *last_report >= std::chrono::minutes(1)) {
        logger.warning("connections refused: all " + std::to_string(app->limits.max_connections) +
                       " busy (" + std::to_string(refused) + " refused)");
        last_report = now;
        refused = 0;
      }
      if (*refusing < kMaxRefusing) {
        ++*refusing;
        asio::co_spawn(acceptor->get_executor(), refuseConnection(std::move(socket), refusing), logSpawnFailure);
      }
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
  if (limits.max_connections == 0) limits.max_connections = connectionCapFromLimit();
  asio::co_spawn(ioc, acceptConnections(shared_from_this(), acceptor), logSpawnFailure);
}

}  // namespace utils_web
