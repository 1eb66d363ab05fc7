#include "platform/net/URLError.h"

#include <curl/curl.h>

namespace trakelle {

URLError URLError::fromCurl(int curlCode, std::string_view detail) {
  std::string text(detail.empty() ? curl_easy_strerror(static_cast<CURLcode>(curlCode)) : detail);
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_UNSUPPORTED_PROTOCOL: return URLError(Code::unsupportedURL, std::move(text));
    case CURLE_URL_MALFORMAT: return URLError(Code::badURL, std::move(text));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return URLError(Code::cannotFindHost, std::move(text));
    case CURLE_COULDNT_CONNECT: return URLError(Code::cannotConnectToHost, std::move(text));
    case CURLE_OPERATION_TIMEDOUT: return URLError(Code::timedOut, std::move(text));
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return URLError(Code::networkConnectionLost, std::move(text));
    case CURLE_TOO_MANY_REDIRECTS: return URLError(Code::httpTooManyRedirects, std::move(text));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return URLError(Code::badServerResponse, std::move(text));
    case CURLE_FILESIZE_EXCEEDED: return URLError(Code::dataLengthExceedsMaximum, std::move(text));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return URLError(Code::serverCertificateUntrusted, std::move(text));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT: return URLError(Code::secureConnectionFailed, std::move(text));
    case CURLE_ABORTED_BY_CALLBACK: return URLError(Code::cancelled, std::move(text));
    default: return URLError(Code::unknown, std::move(text));
  }
}

// The views refer to string literals, so they stay valid after the error object is gone.
std::string_view URLError::localizedDescription() const {
  switch (code_) {
    case Code::cancelled: return "cancelled";
    case Code::badURL: return "bad URL";
    case Code::timedOut: return "The request timed out.";
    case Code::unsupportedURL: return "unsupported URL";
    case Code::cannotFindHost: return "A server with the specified hostname could not be found.";
    case Code::cannotConnectToHost: return "Could not connect to the server.";
    case Code::networkConnectionLost: return "The network connection was lost.";
    case Code::httpTooManyRedirects: return "too many HTTP redirects";
    case Code::badServerResponse: return "The server response could not be parsed.";
    case Code::dataLengthExceedsMaximum: return "resource exceeds maximum size";
    case Code::secureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case Code::serverCertificateUntrusted: return "The certificate for this server is invalid.";
    case Code::unknown: break;
  }
  return "The operation couldn't be completed.";
}

std::string URLError::description() const {
  std::string text = "Error Domain=" + std::string(kDomain) + " Code=" + std::to_string(codeValue()) + " \"" +
                     std::string(localizedDescription()) + "\"";
  // CURLE_OPERATION_TIMEDOUT with an empty detail ends as Code=-1001 "The request timed out."
  // followed by libcurl's general text in parentheses.
  if (!detail_.empty()) text += " (" + detail_ + ")";
  return text;
}

}  // namespace trakelle
