#pragma once
// Owning wrappers for libcurl's handles, so that every exit path releases them.
// Internal to the support library: callers see only HttpSession.
#include <curl/curl.h>

#include <memory>

namespace kiv_daemon::curl {

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;
using StringList = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends a copy of `line` to `list`; curl_slist_append returns null on failure and
// leaves the old list alone, which must then still be freed.
inline void appendString(StringList& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) throw std::bad_alloc();
  (void)list.release();
  list.reset(grown);
}

}  // namespace kiv_daemon::curl
