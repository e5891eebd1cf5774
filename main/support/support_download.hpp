#pragma once
// Streamed downloads from the support server (install scripts).
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "main/support/support_session.hpp"

namespace kiv_daemon {

// GETs `url` through `session` and hands the body to `onPiece` in pieces of
// at most HttpSession::kMaxPieceBytes as they arrive. Returns once the whole
// body has been handed over. Throws HttpStatusError (naming the status)
// before any piece when the status lies outside 200..299, TransferError when
// the transfer fails or ends short of the announced length, and whatever
// `onPiece` throws (a full disk, say); after any throw the body is incomplete.
boost::asio::awaitable<void> downloadInPieces(HttpSession& session, std::string url,
                                              std::function<void(std::string_view piece)> onPiece);

}  // namespace kiv_daemon
