#pragma once
// AddItem and AddRequest: links to add with their options, as the page, the browser extension
// and the command line send them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace quenvar {

struct AddItem {
  std::string URL;
  std::string FileName;
  std::string Referer;
  std::string Cookie;
  std::string UserAgent;
  std::string User;
  std::string Pass;
  std::string Checksum;
  std::string Category;  // "" or "auto": detect
  std::string Dir;       // "": the category's folder
  int64_t Size = 0;
  bool Resumable = false;
  bool Probed = false;
  std::string Kind;    // "": detect from the address
  bool Again = false;  // a new entry even when the link is in the list unfinished
};

struct AddRequest {
  std::vector<AddItem> Items;
  bool Start = false;
  std::string QueueID;
  int Conns = 0;
  int LimitKB = 0;
};

// Links that the browser extension offers the user to choose from.
struct PendingBatch {
  std::vector<std::string> URLs;
  std::string Referer;
  std::string Cookie;
  std::string UserAgent;
};

// Every key is written, empty ones too.
OrderedJson toJSON(const AddItem& item);
OrderedJson toJSON(const AddRequest& req);
OrderedJson toJSON(const PendingBatch& batch);
// Missing keys keep their zero values; none for a value of the wrong type.
std::optional<AddItem> decodeAddItem(const Json& value);
std::optional<AddRequest> decodeAddRequest(const Json& value);
std::optional<PendingBatch> decodePendingBatch(const Json& value);

}  // namespace quenvar
