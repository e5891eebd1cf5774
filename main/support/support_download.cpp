/*
 * Streams a GET through getInPieces. A status hook throws HttpStatusError for any status outside
 * 200..299 before the first piece, then hands the pieces on.
 */
#include "main/support/support_download.hpp"

namespace kiv_daemon {

boost::asio::awaitable<void> downloadInPieces(HttpSession& session, std::string url,
                                              std::function<void(std::string_view piece)> onPiece) {
  PieceSink sink;
  sink.onStatus = [url](long status) {
    if (status < 200 || status > 299) throw HttpStatusError(status, "GET", url);
  };
  sink.onPiece = std::move(onPiece);
  co_await session.getInPieces(url, std::move(sink));
}

}  // namespace kiv_daemon
