#pragma once

// Owning handles for the libcurl objects the URL and session code use, so every exit path
// releases what it created.

#include <curl/curl.h>

#include <memory>

namespace trakelle::curl {

// libcurl must be set up once per process before any thread uses it; every entry into
// the URL and session code calls this first. Cheap after the first call.
void ensureGlobalInit();

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct StringFree {
  void operator()(char* text) const { curl_free(text); }
};

using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Multi = std::unique_ptr<CURLM, MultiCleanup>;
using Url = std::unique_ptr<CURLU, UrlCleanup>;
using Share = std::unique_ptr<CURLSH, ShareCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistCleanup>;
using String = std::unique_ptr<char, StringFree>;

// Appends one line; on allocation failure the list is left as it was and false comes back.
bool append(Slist& list, const char* line);

}  // namespace trakelle::curl
