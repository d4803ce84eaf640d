#pragma once
// The request and reply records that the router and the endpoints see. They keep Boost.Beast
// out of every file but the HTTP server, which converts to and from them.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvar {

struct ApiRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string path;    // the target up to "?"
  std::string query;   // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool bodyTooLarge = false;  // the body went past the read limit and was not read

  // The first header of that name (compared ignoring letter case), or "".
  std::string header(std::string_view name) const;
  // The first value of a query parameter, percent-decoded; none when absent.
  bool queryParam(std::string_view name, std::string& value) const;
};

struct ApiResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets a header, replacing one of the same name.
  void set(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
};

using Handler = std::function<void(const ApiRequest&, ApiResponse&)>;

// Decides on a request from its header, before any of its body is read: true lets the server
// read the body and call the handler; false sends `res` as the answer, and the body is never
// read.
using HeaderHandler = std::function<bool(const ApiRequest&, ApiResponse&)>;

// The plain-text error form: the status, the message and a newline.
void textError(ApiResponse& res, int status, std::string_view message);

}  // namespace quenvar
