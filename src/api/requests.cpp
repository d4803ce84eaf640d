/*
 * Turns JSON bodies into request structs and checks values before they are used. A decoder makes
 * its reads through one JsonReader and asks ok() once after them, so a failed read discards the
 * whole request. The checks stop at the first bad value and return its error, or an empty one when
 * nothing is wrong.
 */
#include "api/requests.hpp"

#include "base/strings.hpp"
#include "transfer/completion.hpp"

namespace quenvar {

std::optional<ActionRequest> decodeActionRequest(const Json& value) {
  JsonReader r(value);
  ActionRequest req;
  std::optional<std::vector<std::string>> ids;
  r.read("ids", ids);
  r.read("op", req.Op);
  r.read("queue", req.Queue);
  r.read("files", req.Files);
  if (!r.ok()) return std::nullopt;
  // Without ids in the body the optional stays unset and IDs remains an empty list.
  if (ids) req.IDs = std::move(*ids);
  return req;
}

std::optional<PropsRequest> decodePropsRequest(const Json& value) {
  JsonReader r(value);
  PropsRequest req;
  r.read("id", req.ID);
  r.read("url", req.URL);
  r.read("referer", req.Referer);
  r.read("cookie", req.Cookie);
  r.read("conns", req.Conns);
  r.read("limitKB", req.LimitKB);
  r.read("queue", req.Queue);
  // User stays nullopt when the key is missing, which keeps "no change to the login" apart from an
  // empty user; emplace() makes the string that read fills.
  if (value.is_object() && value.contains("user")) r.read("user", req.User.emplace());
  r.read("pass", req.Pass);
  if (!r.ok()) return std::nullopt;
  return req;
}

std::optional<OpenRequest> decodeOpenRequest(const Json& value) {
  JsonReader r(value);
  OpenRequest req;
  r.read("id", req.ID);
  r.read("folder", req.Folder);
  if (!r.ok()) return std::nullopt;
  return req;
}

std::optional<URLChangeRequest> decodeURLChangeRequest(const Json& value) {
  JsonReader r(value);
  URLChangeRequest req;
  r.read("id", req.ID);
  r.read("url", req.URL);
  r.read("resume", req.Resume);
  if (!r.ok()) return std::nullopt;
  return req;
}

std::optional<std::string> decodeExpandRequest(const Json& value) {
  JsonReader r(value);
  std::string text;
  r.read("Text", text);
  if (!r.ok()) return std::nullopt;
  return text;
}

std::string headerValueError(HeaderFields fields) {
  for (const auto& [name, value] : fields) {
    if (hasHeaderBreakingChar(value)) return "control character in " + std::string(name);
  }
  return "";
}

// The names given here end up in the message: a Cookie of "a\r\nb" yields "control character in
// cookie".
std::string headerValueError(const std::vector<AddItem>& items) {
  for (const auto& item : items) {
    std::string err = headerValueError(
        {{"referer", item.Referer}, {"cookie", item.Cookie}, {"ua", item.UserAgent}});
    if (!err.empty()) return err;
  }
  return "";
}

Error checkItems(const std::vector<AddItem>& items) {
  for (const auto& item : items) {
    // A checksum of nothing but spaces counts as not given and passes.
    if (!trimSpace(item.Checksum).empty() && !checksumValid(item.Checksum)) {
      return Error::failure(kChecksumFormatError);
    }
  }
  return Error();
}

}  // namespace quenvar
