// What a caller sends and the head of what comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/error.hpp"

namespace velmo::http {

struct Header {
  std::string name = {};
  std::string value = {};
  // A credential of the caller's own. The usual credential headers (Authorization,
  // Proxy-Authorization, Cookie and the API key headers, see is_credential) are secret without
  // it. A secret is never sent to another origin after a redirect.
  bool secret = false;
};

// One part of a multipart/form-data body: a plain field, bytes sent as a file, or a file on disk.
struct MultipartPart {
  std::string name = {};
  std::string data = {};                          // the part's bytes, unless `file` is set
  std::optional<std::filesystem::path> file = {}; // read while sending
  std::optional<std::string> file_name = {};      // for a file on disk, its own name when not set
  std::optional<std::string> content_type = {};
};

struct Multipart {
  std::vector<MultipartPart> parts = {};
};

using Body = std::variant<std::monostate, std::string, Multipart>;

// What to do with a request that carries credentials when a redirect leads to another origin.
// Whatever the choice, a redirect to another origin that would repeat the request with its body,
// or a 307/308 that would repeat a request carrying credentials, is not followed.
enum class CrossOriginRedirect {
  FollowWithoutCredentials,
  DontFollow, // the redirect response itself becomes the response
};

// A body limit that lets a stream run to any size.
inline constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

// The limits below left unset take the client's (ClientSettings); a caller whose request may
// rightly go quiet longer or bring more raises them here.
struct Request {
  std::string method = "GET";
  std::string url = {};
  std::vector<Header> headers = {};
  Body body = {};
  // Longest wait for the next byte (of the head, or the next piece of the body).
  std::optional<std::chrono::milliseconds> wait_timeout = {};
  // Limit for the whole request, body included; none: the client's setting.
  std::optional<std::chrono::milliseconds> total_timeout = {};
  CrossOriginRedirect cross_origin_redirect = CrossOriginRedirect::FollowWithoutCredentials;
  // Limit from the start of the request until the final response's head is in, redirects
  // included. It bounds a server that answers a byte at a time, which no wait limit catches.
  std::optional<std::chrono::milliseconds> head_timeout = {};
  // Most bytes of the response body; a body that grows past it fails as ErrorKind::TooLarge.
  // kNoBodyLimit removes the limit (for a stream that is read piece by piece).
  std::optional<std::uint64_t> body_limit = {};
};

// What a cross-origin redirect did to the request's credentials.
enum class RedirectCredentials {
  Unaffected,  // no credentials, or no redirect left their origin
  Dropped,     // followed; later requests went without them
  NotFollowed, // the response is the redirect itself: CrossOriginRedirect::DontFollow, or a
               // redirect that would have taken the body or repeated credentials elsewhere
};

struct ResponseHead {
  int status = 0;
  std::string url; // where the response came from, after redirects
  std::vector<std::pair<std::string, std::string>> headers;
  int redirects = 0; // how many were followed
  RedirectCredentials credentials = RedirectCredentials::Unaffected;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Refuses what would change the request's meaning on the wire: a URL that is not http or https,
// a method or header name that is not a token, a header value with CR, LF or NUL.
HttpResult<void> check_request(const Request& request);

// An RFC 9110 token: what a method or a header name must be.
bool is_token(std::string_view text);

// A header value without control characters (a tab is allowed).
bool is_header_value(std::string_view value);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

} // namespace velmo::http
