#pragma once
// The request bodies of the download endpoints. Keys match ignoring letter case; a missing key
// leaves the zero value; a value of the wrong type makes the whole body invalid (none).

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "engine/add.hpp"

namespace quenvar {

struct ActionRequest {
  std::vector<std::string> IDs;
  std::string Op;
  std::string Queue;
  bool Files = false;
};

struct PropsRequest {
  std::string ID;
  std::string URL;
  std::string Referer;
  std::string Cookie;
  int Conns = 0;
  int LimitKB = 0;
  std::string Queue;
  // A login, when the request carries "user": an empty user removes it, an empty password keeps
  // the stored one.
  std::optional<std::string> User;
  std::string Pass;
};

struct OpenRequest {
  std::string ID;
  bool Folder = false;
};

struct URLChangeRequest {
  std::string ID;
  std::string URL;
  bool Resume = false;
};

std::optional<ActionRequest> decodeActionRequest(const Json& value);
std::optional<PropsRequest> decodePropsRequest(const Json& value);
std::optional<OpenRequest> decodeOpenRequest(const Json& value);
std::optional<URLChangeRequest> decodeURLChangeRequest(const Json& value);
// {"Text": ...}
std::optional<std::string> decodeExpandRequest(const Json& value);

// What no item to add may carry: a checksum that could never be verified.
Error checkItems(const std::vector<AddItem>& items);

// Values that become request headers (a referrer, a cookie, a user agent) must not hold a
// control character: CR or LF there would add headers or a whole request of the caller's
// choosing. Each returns the text of the 400 answer ("control character in cookie"), or ""
// when every value may be sent. Keys are named as in the request bodies.
using HeaderFields = std::initializer_list<std::pair<std::string_view, std::string_view>>;
std::string headerValueError(HeaderFields fields);
std::string headerValueError(const std::vector<AddItem>& items);

}  // namespace quenvar
