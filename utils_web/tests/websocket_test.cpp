/*
 * Tests the server's WebSocket side end to end over real sockets. WsServer registers message
 * handlers for path keys and records every open and close hook call. WsClient speaks raw masked
 * frames. The WebSocketTest fixture starts a live server with extra routes and reads the client
 * registry on the server's loop. Server state is read or changed only inside live.onLoop, and
 * waitForClients polls until joins and leaves have landed. The output budget tests write and check
 * within one onLoop turn, so nothing is flushed in between.
 */
#include "utils_web/websocket_handler.hpp"

#include <gtest/gtest.h>

#include <array>

#include "test_support.hpp"

namespace utils_web {
namespace {

using namespace utils_web::testing;
using namespace std::chrono_literals;

// Its hooks append to `calls` and are run on the loop, so the tests read `calls` through
// live.onLoop. When `default_reply` is set, it answers in place of the base default handler.
class WsServer : public SimpleWebServer {
 public:
  WsServer() : SimpleWebServer("wsapp") {
    // Takes objects with a "text" member and an optional "reply" member.
    // DispatchErrorsAbortTheConnection shows that a missing "text" or any other member aborts the
    // connection.
    addWebSocketHandler("onWebSocketMessage_chat", {.required = {"text"}, .optional = {"reply"}},
                        &WsServer::chat);
    // any_member lets any object through, so a message such as {"z":[1]} reaches ab unchanged.
    addWebSocketHandler("onWebSocketMessage_a_b", {.any_member = true}, &WsServer::ab);
    // With an empty spec, "{}" is accepted and the handler receives that empty object.
    addWebSocketHandler("onWebSocketMessage_empty", {}, [this](WebSocketHandler&, const nlohmann::json& m) {
      calls.push_back("empty:" + m.dump());
      return nlohmann::json("called");
    });
    // Replies with a string of `bytes` 'b' characters, so a test can ask for a reply larger than
    // the backlog bound.
    addWebSocketHandler("onWebSocketMessage_big", {.required = {"bytes"}}, [](WebSocketHandler&, const nlohmann::json& m) {
      return nlohmann::json(std::string(m["bytes"].get<std::size_t>(), 'b'));
    });
  }
  nlohmann::json chat(WebSocketHandler&, const nlohmann::json& m) {
    // A null return sends nothing back; PathKeysAndDispatch relies on this for its first message.
    if (!m.contains("reply")) return nullptr;
    return m["reply"];
  }
  nlohmann::json ab(WebSocketHandler& h, const nlohmann::json& m) {
    // Echoes the connection's path key, e.g. "a_b" for /ws/a/b, together with the message it
    // received.
    return {{"key", h._uri_of_path}, {"got", m}};
  }
  nlohmann::json onWebSocketMessage(WebSocketHandler& h, const nlohmann::json& m) override {
    // DefaultHandler expects the value returned here to arrive wrapped as {"data":...}, with a
    // null reply arriving as {"data":{}}.
    if (default_reply) return *default_reply;
    return SimpleWebServer::onWebSocketMessage(h, m);
  }
  void onWebSocketOpen(WebSocketHandler& h, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& kwargs) override {
    // Positional path groups arrive as `args` and named groups as `kwargs`. For /ws/room/a%20b
    // this gives "open:room_a%20b name=a b": the key keeps the escape, and the named value comes
    // decoded.
    std::string call = "open:" + h._uri_of_path;
    for (const auto& arg : args) call += " " + arg;
    for (const auto& [key, value] : kwargs) call += " " + key + "=" + value;
    calls.push_back(call);
  }
  void onWebSocketClose(WebSocketHandler& h) override {
    // Records whether the handler is still in the registry when the hook runs; the tests expect
    // "registered".
    calls.push_back(std::string("close:") + (_websocket_clients.contains(h) ? "registered" : "gone"));
  }
  // Empty means the base default handler runs, which closes the connection.
  std::optional<nlohmann::json> default_reply;
  std::vector<std::string> calls;
};

// A WebSocket client over a raw socket: masked frames out, frames in.
class WsClient {
 public:
  // `early` goes out in the same send as the upgrade request.
  WsClient(int port, const std::string& path, const std::string& extra = "", const std::string& early = "")
      : socket_(port) {
    // The request ends at the blank line after `extra`, whose headers must carry their own CRLF.
    // `early` bytes then follow in the same send, as the first frames on the connection.
    socket_.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n" +
                 early);
    // Reading goes into the socket's pending buffer, so any frame bytes arriving together with the
    // headers stay there for next().
    std::string& buffer = socket_.pending();
    while (buffer.find("\r\n\r\n") == std::string::npos) {
      auto chunk = socket_.receive();
      // No data, or an empty chunk, means the stream ended before the headers were complete.
      if (!chunk || chunk->empty()) throw std::runtime_error("handshake failed");
      buffer += *chunk;
    }
    status = parseResponse(buffer).status;
    // Drops the headers and the 4-byte blank line, keeping whatever bytes follow them.
    buffer.erase(0, buffer.find("\r\n\r\n") + 4);
  }

  // The opcode is 1 for text, 2 for binary and 8 for close.
  void sendFrame(std::string_view payload, int opcode = 1) { socket_.send(frame(payload, opcode)); }

  // A masked frame as a client sends it.
  static std::string frame(std::string_view payload, int opcode = 1) {
    std::string frame;
    // The FIN bit is always set, so this client never fragments a message.
    frame += static_cast<char>(0x80 | opcode);
    // The mask bit 0x80 is ORed into every length byte. A 13-byte payload gives 0x8D.
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    } else {
      // For 65536 bytes or more, a 64-bit big-endian length follows the marker 127, as for the 1
      // MiB + 1 message in OversizedMessageClosesTheConnection.
      frame += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff);
    }
    // A fixed key; payload byte i is XORed with key byte i % 4, and the server must undo this to
    // read the frame.
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
  }
  void send(std::string_view text) { sendFrame(text); }

  // The next text message (its fragments joined), nullopt when the connection
  // ended or nothing came.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = kPatience) {
    // Fragments are joined until a final frame arrives. A close or a silence part way through
    // returns nullopt and drops what was gathered.
    std::string message;
    for (;;) {
      Frame frame = next(timeout);
      // next reports every opcode other than close as kText, so a binary or continuation frame is
      // joined here as text.
      if (frame.kind != Frame::kText) return std::nullopt;
      message += frame.text;
      if (frame.final) return message;
    }
  }
  // True when the server ended the connection (a close frame or end of stream);
  // false when a message came or nothing did.
  bool closedByServer() { return next(kPatience).kind == Frame::kClosed; }

  // The handshake's HTTP status, which is 101 when the upgrade succeeds.
  int status = 0;

 private:
  struct Frame {
    // kSilent means nothing arrived within the timeout; kClosed covers both a close frame and the
    // end of the stream.
    enum Kind { kText, kClosed, kSilent } kind;
    std::string text;
    bool final = true;  // the last fragment of its message
  };
  Frame next(std::chrono::milliseconds timeout) {
    try {
      // Byte 0 holds FIN and the opcode; byte 1 holds the mask bit and a 7-bit length. No mask key
      // is read, since these are server frames.
      std::string head = socket_.receiveExactly(2, timeout);
      const bool final_fragment = (head[0] & 0x80) != 0;
      const int opcode = head[0] & 0x0f;
      // The mask bit is dropped so that only the length marker remains: up to 125, or 126 or 127.
      std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
      if (length == 126) {
        std::string ext = socket_.receiveExactly(2, timeout);
        length = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
      } else if (length == 127) {
        std::string ext = socket_.receiveExactly(8, timeout);
        length = 0;
        for (char c : ext) length = (length << 8) | static_cast<unsigned char>(c);
      }
      // The payload is read even for a close frame, so its status code is consumed along with it.
      std::string payload = socket_.receiveExactly(length, timeout);
      if (opcode == 8) return {Frame::kClosed, ""};
      return {Frame::kText, payload, final_fragment};
    } catch (const NothingCame&) {
      return {Frame::kSilent, ""};
    } catch (const std::exception&) {
      return {Frame::kClosed, ""};
    }
  }

  Socket socket_;
};

class WebSocketTest : public ::testing::Test {
 protected:
  // The extra routes are /ws/other with and without its slash, a positional group under /ws/grp,
  // and a named group under /ws/room. Their handlers are WebSocket handlers.
  LiveServer<WsServer> live{RunOptions{
      .addition_handlers = {Route{"/ws/other|/ws/other/", HandlerClass::webSocketHandler(), "", std::nullopt},
                            Route{"/ws/grp/([a-z]+)", HandlerClass::webSocketHandler(), "", std::nullopt},
                            Route{"/ws/room/(?P<name>[a-z%0-9]+)", HandlerClass::webSocketHandler(), "", std::nullopt}}}};
  WsServer& server() { return live.server(); }
  std::vector<std::string> keys() {
    return live.onLoop([this] {
      std::vector<std::string> out;
      // Lists the registry's path keys in registry order, which BroadcastsInRegistryOrder shows to
      // be join order.
      for (const auto& c : server()._websocket_clients) out.push_back(c->_uri_of_path);
      return out;
    });
  }
  // True once `done` holds on the server's loop; false after a generous wait.
  template <class F>
  bool waitOnLoopFor(F done) {
    // Polls every 10 ms, running `done` on the loop each time, until kPatience has passed.
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (!live.onLoop(done)) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  void waitForClients(std::size_t n) {
    // Clients join and leave on the loop's own time.
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (keys().size() != n && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(10ms);
    // Checks once more after the wait, so that a timeout shows the last count seen.
    ASSERT_EQ(keys().size(), n);
  }
};

// An Origin naming another host still gets upgraded. "/ws/chat/" gets key "chat_" and "/ws/a/b"
// gets "a_b".
TEST_F(WebSocketTest, PathKeysAndDispatch) {
  WsClient slash(live.port(), "/ws/chat/", "Origin: http://evil.example\r\n");
  WsClient nested(live.port(), "/ws/a/b");
  EXPECT_EQ(slash.status, 101);
  EXPECT_EQ(nested.status, 101);
  waitForClients(2);
  EXPECT_EQ(keys(), (std::vector<std::string>{"chat_", "a_b"}));

  slash.send(R"({"text":"hi"})");  // returns none: nothing is sent
  slash.send(R"({"text":"hi","reply":{"x":1}})");
  // This being the next message shows that the null reply sent nothing. An object reply arrives as
  // JSON text.
  EXPECT_EQ(slash.receive(), R"({"x":1})");
  slash.send(R"({"text":"hi","reply":"plain text"})");
  // A string reply arrives as its raw text, without JSON quotes.
  EXPECT_EQ(slash.receive(), "plain text");
  nested.send(R"({"z":[1]})");
  // Compared as parsed JSON, so member order does not matter.
  EXPECT_EQ(nlohmann::json::parse(nested.receive().value()),
            nlohmann::json::parse(R"({"key":"a_b","got":{"z":[1]}})"));
}

TEST_F(WebSocketTest, EmptyObjectCallsWithHandlerAlone) {
  WsClient client(live.port(), "/ws/empty");
  client.send("{}");
  EXPECT_EQ(client.receive(), "called");
  // The handler was given the message itself, which is the empty object.
  EXPECT_EQ(live.onLoop([this] { return server().calls.back(); }), "empty:{}");
}

TEST_F(WebSocketTest, DispatchErrorsAbortTheConnection) {
  // Each message must abort the connection: a non-object, invalid JSON, an unknown member, a
  // missing "text", or a reply the chat handler returns as an array.
  const std::pair<const char*, std::string> cases[] = {
      {"array", "[1,2]"},
      {"number", "5"},
      {"not json", "{nope"},
      {"unknown member", R"({"text":"a","bogus":1})"},
      {"missing member", R"({"reply":"a"})"},
      {"list reply", R"({"text":"a","reply":[1]})"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    // A capture per case, so each log check sees only that case's line.
    LogCapture capture;
    WsClient client(live.port(), "/ws/chat");
    // The client must be registered first, so that waitForClients(0) really sees it leave.
    waitForClients(1);
    client.send(message);
    EXPECT_TRUE(client.closedByServer());
    waitForClients(0);
    EXPECT_NE(live.onLoop([&] { return capture.text(); }).find("Uncaught exception in WebSocket message /ws/chat\n"),
              std::string::npos);
  }
  WsClient binary(live.port(), "/ws/chat");
  // Even a binary frame with a valid body closes the connection.
  binary.sendFrame(R"({"text":"a"})", 2);
  EXPECT_TRUE(binary.closedByServer());
  waitForClients(0);
}

TEST_F(WebSocketTest, DefaultHandler) {
  {
    LogCapture capture;
    WsClient client(live.port(), "/ws/other/");
    client.send(R"({"a":1})");
    // Without default_reply, the base default handler closes the connection, and the log names the
    // unmatched key with its path.
    EXPECT_TRUE(client.closedByServer()) << "base default is not implemented";
    EXPECT_NE(live.onLoop([&] { return capture.text(); })
                  .find("can not find ws handler for other[/ws/other/], use default handler\n"),
              std::string::npos);
  }
  const std::pair<nlohmann::json, std::string> replies[] = {
      {nullptr, R"({"data":{}})"}, {0, R"({"data":0})"}, {"", R"({"data":""})"}, {{{"k", 1}}, R"({"data":{"k":1}})"}};
  for (const auto& [reply, expected] : replies) {
    // Set on the loop, before the client connects, so that its message meets the new reply.
    live.onLoop([&] { server().default_reply = reply; });
    WsClient client(live.port(), "/ws/other");
    client.send("{}");
    EXPECT_EQ(client.receive(), expected);
  }
}

TEST_F(WebSocketTest, BroadcastsInRegistryOrder) {
  WsClient first(live.port(), "/ws/chat");
  waitForClients(1);
  WsClient second(live.port(), "/ws/chat/");
  waitForClients(2);
  WsClient third(live.port(), "/ws/chat");
  waitForClients(3);
  // Registry order is join order, and a trailing slash gives its own key, "chat_".
  EXPECT_EQ(keys(), (std::vector<std::string>{"chat", "chat_", "chat"}));

  // A notify goes to every client, wrapped as {"notify":...}.
  live.onLoop([this] { server()._broadcastWebSocketNotify(nlohmann::json::array({1, 2})); });
  for (WsClient* c : {&first, &second, &third}) EXPECT_EQ(c->receive(), R"({"notify":[1,2]})");

  // The path key limits a broadcast to clients with exactly that key: "chat" reaches the first and
  // third clients but not "chat_".
  live.onLoop([this] { server()._broadcastWebSocketMessage({{"m", 1}}, "chat"); });
  EXPECT_EQ(first.receive(), R"({"m":1})");
  EXPECT_EQ(third.receive(), R"({"m":1})");
  // A message wrongly sent to the other path would come before this one.
  live.onLoop([this] { server()._broadcastWebSocketMessage({{"m", 2}}, "chat_"); });
  EXPECT_EQ(second.receive(), R"({"m":2})");

  // A message that is not an object throws AssertionError on the loop, and onLoop passes the
  // exception back to the test thread.
  EXPECT_THROW(live.onLoop([this] { server()._broadcastWebSocketMessage(nlohmann::json::array({1})); }),
               utils_base::AssertionError);
  live.onLoop([this] { server()._broadcastWebSocketMessage({{"m", 3}}, "chat"); });
  EXPECT_EQ(first.receive(), R"({"m":3})") << "nothing sent for a list";
}

TEST_F(WebSocketTest, BroadcastStopsAtAClosingClient) {
  LogCapture capture;
  WsClient first(live.port(), "/ws/chat");
  waitForClients(1);
  WsClient second(live.port(), "/ws/chat");
  waitForClients(2);
  WsClient third(live.port(), "/ws/chat");
  waitForClients(3);
  // Keeps the third handler alive so it can be written to after the broadcast. It is reset on the
  // loop, so the handler is released there.
  std::shared_ptr<WebSocketHandler> thirdHandler;  // touched on the loop only
  bool threw = live.onLoop([&] {
    auto it = server()._websocket_clients.begin();
    std::shared_ptr<WebSocketHandler> closing = *(it + 1);
    thirdHandler = *(it + 2);
    // Mark the second as closing the way its connection does when it goes down:
    // the third message finds more than the backlog bound waiting unread.
    for (int i = 0; i < 3; ++i) closing->write_message(std::string(3 * 1024 * 1024, 'x'));
    // The broadcast walks the registry in order. The first client gets the notify, the closing
    // second one throws, and the walk stops there, so the third gets nothing from it.
    try {
      server()._broadcastWebSocketNotify("n");
    } catch (const WebSocketClosedError&) {
      return true;
    }
    return false;
  });
  EXPECT_TRUE(threw);
  EXPECT_EQ(first.receive(), R"({"notify":"n"})");
  // Only what is sent to it later reaches the third.
  live.onLoop([&] {
    thirdHandler->write_message("later");
    thirdHandler.reset();
  });
  EXPECT_EQ(third.receive(), "later");
  // 3145728 bytes is one of the 3 MiB messages, which is what was waiting when the third write
  // came.
  EXPECT_NE(live.onLoop([&] { return capture.text(); }).find("WebSocket client /ws/chat dropped: 3145728 bytes wait unread\n"),
            std::string::npos);
}

// A 5 MiB message exceeds the backlog bound, yet a reply and a broadcast of that size are still
// delivered to clients that read.
TEST_F(WebSocketTest, MessagesOverTheBacklogBoundAreDelivered) {
  const std::size_t big = 5 * 1024 * 1024;
  WsClient asker(live.port(), "/ws/big");
  asker.send(R"({"bytes":5242880})");
  EXPECT_EQ(asker.receive().value_or("").size(), big) << "a reply";
  WsClient other(live.port(), "/ws/chat");
  waitForClients(2);
  live.onLoop([&] { server()._broadcastWebSocketNotify(std::string(big, 'n')); });
  // 13 bytes is the notify wrapper {"notify":""}, i.e. 11 bytes before the text and 2 after it.
  for (WsClient* c : {&asker, &other}) EXPECT_EQ(c->receive().value_or("").size(), big + 13) << "a broadcast";
  // Neither client was dropped.
  EXPECT_EQ(keys().size(), 2u);
}

// What waits unread for all clients together has one budget: a broadcast
// counts once however many clients it waits for.
TEST_F(WebSocketTest, ABroadcastCountsOnceInTheOutputBudget) {
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<WsClient>(live.port(), "/ws/chat"));
    waitForClients(clients.size());
  }
  // A single budget held by the application covers every client.
  WebSocketOutputBudget& budget = *live.server().application()->websocket_output;
  const std::size_t mib = 1024 * 1024;
  const std::size_t held = live.onLoop([&] {
    // The limit is 1.5 MiB. Counted per client, three copies of 1 MiB would be about 3 MiB;
    // counted once, they are mib + 13 and fit.
    budget.limit = mib + mib / 2;
    server()._broadcastWebSocketNotify(std::string(mib, 'n'));
    return budget.used();
  });
  EXPECT_EQ(held, mib + 13);
  for (auto& client : clients) EXPECT_EQ(client->receive().value_or("").size(), mib + 13);
  EXPECT_EQ(keys().size(), 3u);
  // The bytes are given back once written out, not when they are queued.
  EXPECT_TRUE(waitOnLoopFor([&] { return budget.used() == 0; })) << "given back once sent";
}

// Past the budget, the clients with the most unread data are dropped until
// what waits fits; the others keep theirs.
TEST_F(WebSocketTest, ClientsWithTheMostUnreadAreDroppedPastTheBudget) {
  WsClient a(live.port(), "/ws/grp/a");  // none of them reads
  waitForClients(1);
  WsClient b(live.port(), "/ws/grp/b");
  waitForClients(2);
  WsClient c(live.port(), "/ws/grp/c");
  waitForClients(3);
  LogCapture capture;
  WebSocketOutputBudget& budget = *live.server().application()->websocket_output;
  const std::size_t kib = 1024;
  // All in one turn of the loop: nothing is written out meanwhile.
  const auto [held, a_closed, b_closed] = live.onLoop([&] {
    // Tracing in KiB: a 1024, b 512 and c 256 make 1792. Another 256 to a makes 2048, which equals
    // the limit and fits. A further 512 to c makes 2560: a holds the most (1280), so a is dropped
    // and 1280 remain.
    budget.limit = 2048 * kib;
    auto it = server()._websocket_clients.begin();
    WebSocketHandler& to_a = **it;
    WebSocketHandler& to_b = **(it + 1);
    WebSocketHandler& to_c = **(it + 2);
    to_a.write_message(std::string(1024 * kib, 'a'));
    to_b.write_message(std::string(512 * kib, 'b'));
    to_c.write_message(std::string(256 * kib, 'c'));
    to_a.write_message(std::string(256 * kib, 'a'));  // 2 MiB in all: still fits
    to_c.write_message(std::string(512 * kib, 'c'));  // over: `a` has the most unread
    // closed() is read in the same turn in which the drop happened.
    return std::tuple(budget.used(), to_a.closed(), to_b.closed());
  });
  EXPECT_EQ(held, (512 + 256 + 512) * kib);
  EXPECT_TRUE(a_closed);
  EXPECT_FALSE(b_closed);
  EXPECT_TRUE(a.closedByServer());
  // b and c receive everything queued for them, in order.
  EXPECT_EQ(b.receive().value_or("").size(), 512 * kib);
  EXPECT_EQ(c.receive().value_or("").size(), 256 * kib);
  EXPECT_EQ(c.receive().value_or("").size(), 512 * kib);
  // 1310720 bytes is a's 1280 KiB.
  EXPECT_NE(live.onLoop([&] { return capture.text(); })
                .find("WebSocket client /ws/grp/a dropped: 1310720 bytes wait unread, and the output for all "
                      "clients is over 2097152 bytes\n"),
            std::string::npos);
}

// A text goes only where the budget can hold it, and only the clients holding
// the most unread data give way for it. A text larger than the whole budget is
// not sent (one line says so) and drops nobody. Either way the other clients
// keep their connection and everything queued for them.
TEST_F(WebSocketTest, OnlyTheBiggestHoldersGiveWayForAText) {
  enum Kind { kReply, kBroadcast };
  struct Case {
    const char* name;
    std::size_t limit;
    std::array<std::size_t, 3> unread;  // queued first for a, b and c, who read nothing meanwhile
    Kind kind;
    std::size_t bytes;            // the text
    std::vector<std::string> to;  // a reply: the client; a broadcast: one per path key, "" for all
    std::string dropped;          // of a, b and c
    const char* logged = nullptr;
  };
  // For example, "another client holds the most" queues b 60 and c 5, then a 50-byte reply to a.
  // That makes 115 of 100, so b (60) is dropped and 55 remain. When a's own 80-byte reply makes it
  // the largest holder, a goes instead.
  const Case cases[] = {
      {"reply larger than the budget", 100, {0, 10, 0}, kReply, 200, {"a"}, "",
       "WebSocket message to /ws/grp/a not sent: its 200 bytes are over the 100 bytes of output for all clients\n"},
      {"broadcast larger than the budget", 100, {0, 0, 5}, kBroadcast, 200, {""}, "",
       "WebSocket broadcast to all clients not sent: its 200 bytes are over the 100 bytes of output for all "
       "clients\n"},
      {"broadcast to some paths larger than the budget", 100, {0, 0, 5}, kBroadcast, 200, {"grp_a", "grp_b"}, "",
       "WebSocket broadcast to grp_b not sent: its 200 bytes are over the 100 bytes of output for all clients\n"},
      {"reply that fits alone, another client holds the most", 100, {0, 60, 5}, kReply, 50, {"a"}, "b"},
      {"reply that fits alone, its own client holds the most", 100, {0, 30, 5}, kReply, 80, {"a"}, "a"},
      {"broadcast that fits alone, its last client holds the most", 100, {0, 0, 45}, kBroadcast, 60, {""}, "c"},
      {"broadcast to some paths that fits alone", 100, {0, 0, 60}, kBroadcast, 50, {"grp_a", "grp_b"}, "c"},
  };
  const std::string names = "abc";
  // True when client i should get the text: for a reply, the named client; for a broadcast, every
  // client when the key is "", otherwise the client whose key is grp_ followed by its letter.
  auto receives = [&](const Case& c, std::size_t i) {
    for (const std::string& to : c.to) {
      if (c.kind == kReply ? to == names.substr(i, 1) : to.empty() || to == "grp_" + names.substr(i, 1)) return true;
    }
    return false;
  };
  WebSocketOutputBudget& budget = *live.server().application()->websocket_output;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<WsClient>> clients;
    for (char name : names) {
      clients.push_back(std::make_unique<WsClient>(live.port(), std::string("/ws/grp/") + name));
      waitForClients(clients.size());
    }
    LogCapture capture;
    std::vector<std::shared_ptr<WebSocketHandler>> handlers;  // touched on the loop only
    // All in one turn of the loop: nothing is written out meanwhile.
    const std::string dropped = live.onLoop([&] {
      // Registry order is a, b, c, because each client was awaited before the next joined.
      handlers.assign(server()._websocket_clients.begin(), server()._websocket_clients.end());
      budget.limit = c.limit;
      for (std::size_t i = 0; i < 3; ++i) {
        if (c.unread[i] > 0) handlers[i]->write_message(std::string(c.unread[i], names[i]));
      }
      if (c.kind == kReply) {
        // The default reply arrives wrapped as {"data":"..."}, so the 11 bytes of the wrapper are
        // subtracted to make the sent text exactly c.bytes long.
        server().default_reply = std::string(c.bytes - std::string(R"({"data":""})").size(), 'r');
        // Handles "{}" on the loop as if that client had sent it, which sends the default reply to
        // that client alone.
        server().application()->dispatcher().webSocketMessage(*handlers[names.find(c.to[0])], "{}", false);
      } else {
        for (const std::string& path : c.to) {
          // Each path gets its own broadcast. The 8 bytes of {"m":""} are subtracted so that each
          // text is exactly c.bytes long.
          server()._broadcastWebSocketMessage({{"m", std::string(c.bytes - std::string(R"({"m":""})").size(), 'm')}},
                                              path);
        }
      }
      // The limit is restored before the "end" markers, so they cannot themselves cause a drop.
      budget.limit = kWebSocketOutputBudget;
      std::string dropped;
      for (std::size_t i = 0; i < 3; ++i) {
        if (handlers[i]->closed()) {
          dropped += names[i];
        } else {
          // "end" follows everything else queued, so receiving it proves that nothing else was
          // sent to this client.
          handlers[i]->write_message("end");
        }
      }
      return dropped;
    });
    EXPECT_EQ(dropped, c.dropped);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(names.substr(i, 1));
      WsClient& client = *clients[i];
      if (dropped.find(names[i]) != std::string::npos) {
        EXPECT_TRUE(client.closedByServer());
        continue;
      }
      if (c.unread[i] > 0) {
        EXPECT_EQ(client.receive(), std::string(c.unread[i], names[i]));
      }
      // A text over the whole limit never arrives, whether it is a reply or a broadcast.
      if (receives(c, i) && c.bytes <= c.limit) {
        EXPECT_EQ(client.receive().value_or("").size(), c.bytes);
      }
      EXPECT_EQ(client.receive(), "end");
    }
    const std::string log = live.onLoop([&] {
      handlers.clear();
      return capture.text();
    });
    std::size_t drop_lines = 0;
    for (auto at = log.find(" dropped: "); at != std::string::npos; at = log.find(" dropped: ", at + 1)) ++drop_lines;
    EXPECT_EQ(drop_lines, c.dropped.size()) << log;
    std::size_t refusals = 0;
    for (auto at = log.find(" not sent: "); at != std::string::npos; at = log.find(" not sent: ", at + 1)) ++refusals;
    // A refused text logs one line per target, e.g. two for a broadcast to grp_a and grp_b.
    EXPECT_EQ(refusals, c.logged ? c.to.size() : 0) << log;
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // The registry is empty again before the next case, so the next three clients once more join
    // in order a, b, c.
    clients.clear();
    waitForClients(0);
  }
}

// A client that closes gives back at once what waited for it, whether it says
// goodbye or just goes. What is on the wire to it counts until its connection
// lets go of it, and a client that said goodbye but reads nothing still gives
// way to the others.
TEST_F(WebSocketTest, ClientsThatCloseGiveTheirOutputBack) {
  const std::size_t mib = 1024 * 1024;
  auto farewell = std::make_unique<WsClient>(live.port(), "/ws/grp/a");  // neither of the two reads
  waitForClients(1);
  auto gone = std::make_unique<WsClient>(live.port(), "/ws/grp/b");
  waitForClients(2);
  WsClient stays(live.port(), "/ws/grp/c");
  waitForClients(3);
  LogCapture capture;
  WebSocketOutputBudget& budget = *live.server().application()->websocket_output;
  // Far more than the socket buffers between them take: the writes stay
  // pending, and one more message waits behind one of them.
  live.onLoop([&] {
    budget.limit = 32 * mib;
    auto it = server()._websocket_clients.begin();
    (*it)->write_message(std::string(8 * mib, 'a'));
    (*it)->write_message(std::string(mib, 'a'));
    (*(it + 1))->write_message(std::string(8 * mib, 'b'));
  });
  std::this_thread::sleep_for(100ms);
  // 17 MiB, i.e. every byte written to a and b.
  ASSERT_EQ(live.onLoop([&] { return budget.used(); }), 17 * mib) << "nothing of it can have been read";
  farewell->sendFrame(std::string("\x03\xe8", 2), 8);  // close (1000); the TCP connection stays open
  gone.reset();                                         // unread data: the connection is reset
  waitForClients(1);
  // b gave back its 8 MiB and a gave back the 1 MiB waiting behind its write. a's 8 MiB already
  // being written still counts.
  EXPECT_TRUE(waitOnLoopFor([&] { return budget.used() == 8 * mib; })) << "what is on the wire to the first";
  auto sendToStays = [&](std::size_t bytes) {
    live.onLoop([&] {
      // With a limit of 10 MiB, a's 8 MiB plus 2 MiB fit. Plus 4 MiB makes 12 MiB, so a, the
      // largest holder, is dropped.
      budget.limit = 10 * mib;
      (*server()._websocket_clients.begin())->write_message(std::string(bytes, 'c'));
    });
  };
  sendToStays(2 * mib);  // fits only if what the two left waiting was given back
  EXPECT_EQ(stays.receive().value_or("").size(), 2 * mib);
  // Nobody has been dropped after the 2 MiB message.
  EXPECT_EQ(live.onLoop([&] { return capture.text(); }).find(" dropped: "), std::string::npos);
  sendToStays(4 * mib);  // fits only without the one that said goodbye
  EXPECT_EQ(stays.receive().value_or("").size(), 4 * mib);
  const std::string log = live.onLoop([&] { return capture.text(); });
  // 8388608 bytes is a's 8 MiB that was still on the wire.
  EXPECT_NE(log.find("WebSocket client /ws/grp/a dropped: 8388608 bytes wait unread"), std::string::npos) << log;
  EXPECT_EQ(log.find("WebSocket client /ws/grp/c dropped"), std::string::npos) << log;
  // Once a is dropped and c has read, nothing is held any more.
  EXPECT_TRUE(waitOnLoopFor([&] { return budget.used() == 0; }));
}

// Messages being received count in the budget of request bodies.
TEST_F(WebSocketTest, IncomingMessagesShareTheBodyBudget) {
  // Sets a body budget of 102400 bytes, which incoming messages share with request bodies.
  live.onLoop([&] { live.server().application()->limits.body_budget = 100 * 1024; });
  LogCapture capture;
  WsClient fits(live.port(), "/ws/chat");
  // About 90 KiB fits within 100 KiB.
  fits.send(R"({"text":")" + std::string(90 * 1024, 't') + R"(","reply":"ok"})");
  EXPECT_EQ(fits.receive(), "ok");
  WsClient over(live.port(), "/ws/chat");
  waitForClients(2);
  try {
    // About 110 KiB exceeds the 102400 bytes, so this client is dropped.
    over.send(R"({"text":")" + std::string(110 * 1024, 't') + R"("})");
  } catch (const std::runtime_error&) {
    // The server may close before the whole frame is sent.
  }
  EXPECT_TRUE(over.closedByServer());
  waitForClients(1);
  EXPECT_NE(live.onLoop([&] { return capture.text(); })
                .find("WebSocket client /ws/chat dropped: the bodies and messages being received would hold more "
                      "than 102400 bytes\n"),
            std::string::npos);
  // The client that fit is unaffected by the other's drop.
  fits.send(R"({"text":"a","reply":"still here"})");
  EXPECT_EQ(fits.receive(), "still here");
}

TEST_F(WebSocketTest, ClientLeavesWhenItsCloseArrives) {
  WsClient leaving(live.port(), "/ws/chat");
  waitForClients(1);
  // Keeps the handler past its removal from the registry.
  auto handler = live.onLoop([this] { return *server()._websocket_clients.begin(); });
  leaving.sendFrame(std::string("\x03\xe8", 2), 8);  // close (1000); the TCP connection stays open
  waitForClients(0);
  // Writing to a handler whose client has closed throws.
  EXPECT_THROW(live.onLoop([&] { handler->write_message("late"); }), WebSocketClosedError);
  // The close hook ran while the handler was still registered.
  EXPECT_EQ(live.onLoop([this] { return server().calls; }),
            (std::vector<std::string>{"open:chat", "close:registered"}));
}

TEST_F(WebSocketTest, FramesSentWithTheUpgradeAreServed) {
  // Both frames arrive in the same send as the upgrade request, after its headers, and must be
  // served in order.
  WsClient eager(live.port(), "/ws/chat", "", WsClient::frame(R"({"text":"a","reply":"first"})") +
                                               WsClient::frame(R"({"text":"a","reply":"second"})"));
  EXPECT_EQ(eager.status, 101);
  EXPECT_EQ(eager.receive(), "first");
  EXPECT_EQ(eager.receive(), "second");
}

TEST_F(WebSocketTest, DeepNestingAbortsOnlyThatConnection) {
  auto nested = [](std::size_t depth) {  // an object holding `depth` - 1 nested arrays
    return R"({"z":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  WsClient fits(live.port(), "/ws/a/b");
  fits.send(nested(64));
  // 64 levels (the object plus 63 arrays) are accepted, and a_b echoes them back.
  EXPECT_NE(fits.receive().value_or("").find(std::string(63, '[')), std::string::npos);

  LogCapture capture;
  WsClient deep(live.port(), "/ws/a/b");
  waitForClients(2);
  // 65 levels close this connection.
  deep.send(nested(65));
  EXPECT_TRUE(deep.closedByServer());
  WsClient bomb(live.port(), "/ws/a/b");
  bomb.send(nested(400000));
  // 400000 levels are refused the same way as 65.
  EXPECT_TRUE(bomb.closedByServer());
  // An escaped quote does not end its string: the arrays after it count.
  WsClient escaped(live.port(), "/ws/a/b");
  // The object plus 65 arrays make 66 levels, which are refused only if the escaped quote does not
  // end the string.
  escaped.send(R"({"a":"\"","z":)" + std::string(65, '[') + std::string(65, ']') + "}");
  EXPECT_TRUE(escaped.closedByServer());
  // Of the four clients, only `fits` is left registered.
  waitForClients(1);
  EXPECT_NE(live.onLoop([&] { return capture.text(); }).find("nest at most 64 levels"), std::string::npos);
  fits.send(R"({"still":"here"})");
  EXPECT_NE(fits.receive().value_or("").find("here"), std::string::npos);
}

TEST_F(WebSocketTest, LongMessageTextsAreShortenedInTheLog) {
  const std::string key(100000, 'k');
  struct Case {
    const char* name;
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"member name in our own error", "{\"text\":\"t\",\"" + key + "\":1}",
       "got an unexpected member '" + std::string(1024, 'k') + "... (100000 bytes)'"},
      // The parser's error quotes what it had read: the whole string so far.
      {"token in the JSON parser's error", "{\"text\":\"" + key + "\x01\"}",
       std::string(100, 'k') + "... (100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    WsClient client(live.port(), "/ws/chat");
    client.send(c.message);
    EXPECT_TRUE(client.closedByServer());
    ASSERT_TRUE(capture.waitFor("Uncaught exception in WebSocket message /ws/chat"));
    const std::string log = live.onLoop([&] { return capture.text(); });
    EXPECT_NE(log.find(c.shown), std::string::npos) << log.substr(0, 2000);
    // However long the message, the whole log stays under 8192 bytes.
    EXPECT_LT(log.size(), 8192u);
  }
}

TEST_F(WebSocketTest, AdditionRoutesPassTheirPathGroupsToOpen) {
  // "abc" comes from the positional group and reaches onWebSocketOpen as an arg.
  WsClient positional(live.port(), "/ws/grp/abc");
  waitForClients(1);
  // The named group arrives as name=a b, decoded, while the key keeps %20.
  WsClient named(live.port(), "/ws/room/a%20b");
  waitForClients(2);
  EXPECT_EQ(live.onLoop([this] { return server().calls; }),
            (std::vector<std::string>{"open:grp_abc abc", "open:room_a%20b name=a b"}));
}

TEST_F(WebSocketTest, CloseHookRunsWhileRegistered) {
  {
    WsClient client(live.port(), "/ws/chat");
    waitForClients(1);
  }
  waitForClients(0);
  EXPECT_EQ(live.onLoop([this] { return server().calls; }),
            (std::vector<std::string>{"open:chat", "close:registered"}));
}

TEST_F(WebSocketTest, OversizedMessageClosesTheConnection) {
  WsClient client(live.port(), "/ws/chat");
  waitForClients(1);
  try {
    // 1 MiB + 1 bytes, sent with a 64-bit length, is more than the server takes in one message.
    client.send(std::string(1024 * 1024 + 1, 'a'));
  } catch (const std::runtime_error&) {
    // The server may close before the whole frame is sent.
  }
  EXPECT_TRUE(client.closedByServer());
  waitForClients(0);
}

}  // namespace
}  // namespace utils_web
