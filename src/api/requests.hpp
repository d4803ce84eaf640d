#pragma once
// The request bodies of the download endpoints. Keys match ignoring letter case; a missing key
// leaves the zero value; a value of the wrong type makes the whole body invalid (none).

#include <optional>
#include <string>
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

}  // namespace quenvar
