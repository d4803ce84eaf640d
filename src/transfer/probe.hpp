#pragma once
// The probe: one ranged GET (bytes=0-0) that learns what a link leads to before a transfer,
// and applyProbe, which folds the result into a download.

#include <cstdint>
#include <string>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace quenvar {

struct Download;
class TransferHost;

struct ProbeInfo {
  std::string FinalURL;
  std::string FileName;  // sanitised
  int64_t Size = -1;     // -1 when the server did not tell
  bool Resumable = false;
  std::string ETag;
  std::string LastMod;
  std::string Type;
  bool HTML = false;  // a web page rather than a file
  std::string Kind;   // "http" or "hls"
  std::string Category;
};

OrderedJson toJSON(const ProbeInfo& info);

// Probes d's URL under `ctx` (its deadline is the caller's). Returns the transport's error or
// statusErr for an unaccepted status; changes nothing on d. Holds no lock while in flight.
Error probe(TransferHost& host, const CancelToken& ctx, const Download& d, ProbeInfo& out);

// Copies a probe result into d: size, ranges and validators always; an automatic name once,
// with its category when the category is automatic too, and that category's folder when d was
// in the folder of its former category. Takes d.mu itself and
// releases it while a free name is chosen.
void applyProbe(TransferHost& host, Download& d, const ProbeInfo& info);

}  // namespace quenvar
