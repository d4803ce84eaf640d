#pragma once
// The requests of an HLS download: playlists as text; keys, initialisation sections and
// segments as bytes. Every request carries the download's headers (newRequest) and goes
// through the engine's current client. Call these holding neither the engine lock nor d's.

#include <cstdint>
#include <functional>
#include <string>

#include "base/cancel.hpp"
#include "base/error.hpp"

namespace quenvar {

struct Download;
class TransferHost;

inline constexpr int64_t kMaxPlaylistBytes = 8 << 20;

// GETs a playlist under `ctx`. Only status 200 is accepted (else statusErr). A body over
// 8 MiB fails with "playlist is larger than 8 MiB" rather than being cut somewhere.
Error fetchText(TransferHost& host, const CancelToken& ctx, const Download& d,
                const std::string& url, std::string& out);

// Receives a body piece by piece; returning false stops the transfer (the sink keeps its own
// reason for stopping).
using BodySink = std::function<bool(const char* data, size_t n)>;

// GETs `url` under `ctx`, or only the bytes [offset, offset + length) when length >= 0, and
// hands the body to `sink`. Status 200 or 206 is accepted (else statusErr). Each piece first
// passes the global limiter and then the download's own. A ranged request sends Range: a 206
// answer must start at `offset`, and a 200 answer (the whole resource) is cut to the range.
// Returns none also when the sink stopped the transfer.
Error fetchBytes(TransferHost& host, const CancelToken& ctx, Download& d, const std::string& url,
                 int64_t offset, int64_t length, const BodySink& sink);

}  // namespace quenvar
