#pragma once
// View is the per-download record sent to the page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace quenvar {

struct View {
  std::string ID;
  std::string URL;
  std::string Name;
  std::string Dir;
  std::string Category;
  std::string Status;
  std::string Error;
  std::string Note;
  int64_t Size = 0;
  int64_t Downloaded = 0;
  int64_t Speed = 0;
  int64_t ETA = 0;
  double Percent = 0;
  int Conns = 0;
  bool Turbo = false;
  int Active = 0;
  bool Resumable = false;
  int64_t Added = 0;
  int64_t Completed = 0;
  std::string Kind;
  std::string Queue;
  int LimitKB = 0;
  std::string Referer;
  std::optional<std::vector<int>> Map;  // 64 fill levels, or absent
  std::string Checksum;
  bool HasCookie = false;
  int SegmentsCnt = 0;
  std::string User;          // sent only when set; the password never is
  bool Interrupted = false;  // not part of the record sent; the state reply lists these apart
};

struct Download;

// The record the page receives for d; takes d's lock itself.
View viewOf(const Download& d);

// Appends the view as one JSON object, keys in declaration order.
void appendJSON(std::string& out, const View& v);

}  // namespace quenvar
