#pragma once
// The receiving end of an application: what it hands each request on a
// handler route and each WebSocket event to. SimpleWebServer implements it
// once, as fixed entry points, and leaves its subclasses protected hooks and
// the handler table.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace utils_web {

class MainHandler;
class WebSocketHandler;

class RequestDispatcher {
 public:
  virtual ~RequestDispatcher() = default;

  // A request on a handler route: GET and POST run the handler method named
  // after the path; any other method throws HTTPError(405), at the call or
  // when awaited.
  virtual boost::asio::awaitable<void> dispatchRequest(MainHandler& handler) = 0;

  // The handshake is complete: the client joins the registry. `args` and
  // `kwargs` are the route's path groups, percent-decoded. Throws what the
  // open hook throws; the client is registered by then.
  virtual void webSocketOpened(const std::shared_ptr<WebSocketHandler>& handler, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& kwargs) = 0;
  // One whole message; throws on any failure (the connection aborts).
  virtual void webSocketMessage(WebSocketHandler& handler, const std::string& message, bool binary) = 0;
  // The client's connection is closing: it leaves the registry after the
  // close hook. A client that never joined is passed over.
  virtual void webSocketClosed(WebSocketHandler& handler) = 0;
};

}  // namespace utils_web
