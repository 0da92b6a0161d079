// How an HTTP transfer fails: a kind that callers branch on and the texts their messages quote.
#pragma once

#include <expected>
#include <string>

namespace velmo::http {

enum class ErrorKind {
  Timeout,        // a wait, the head or the whole request took too long (a connection was made)
  Connect,        // no connection could be made (name lookup, refused, TLS handshake)
  ConnectTimeout, // no connection was made within the connect limit: both of the above
  Cancelled, // the caller's stop token asked to stop
  TooLarge,  // the response body grew past its limit
  Other,     // everything else: a broken connection, a bad URL, too many redirects, ...
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message; // what went wrong, as the transport describes it
  std::string cause;   // the innermost cause (the system's reason where there is one)
};

template <class T>
using HttpResult = std::expected<T, Error>;

} // namespace velmo::http
