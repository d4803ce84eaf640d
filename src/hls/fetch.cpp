#include "hls/fetch.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>

#include "base/strings.hpp"
#include "model/download.hpp"
#include "model/limiter.hpp"
#include "transfer/host.hpp"
#include "transfer/request.hpp"

namespace quenvar {

namespace {

// The first offset of a "bytes <first>-<last>/<total>" value; none for any other form.
std::optional<int64_t> rangeStart(std::string_view value) {
  if (!startsWith(value, "bytes ")) return std::nullopt;
  value.remove_prefix(6);
  int64_t start = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
  if (ec != std::errc() || end == value.data() + value.size() || *end != '-') return std::nullopt;
  return start;
}

Error buildRequest(TransferHost& host, const Download& d, const std::string& url,
                   HttpRequest& req) {
  // A URL that does not parse stays that way: no retry can cure it.
  if (Error err = newRequest(host, d, url, req)) return Error::fatal(err.message());
  return Error();
}

}  // namespace

Error fetchText(TransferHost& host, const CancelToken& ctx, const Download& d,
                const std::string& url, std::string& out) {
  HttpRequest req;
  if (Error err = buildRequest(host, d, url, req)) return err;
  out.clear();
  Error refused;
  bool tooLarge = false;
  Error err = host.httpClient()->get(
      ctx, req,
      [&](const HttpResponse& resp) {
        if (resp.status != 200) refused = statusErr(resp.status);
        return !refused;
      },
      [&](const char* data, size_t n) {
        if (out.size() + n > static_cast<size_t>(kMaxPlaylistBytes)) {
          tooLarge = true;
          return false;
        }
        out.append(data, n);
        return true;
      });
  if (err) return err;
  if (refused) return refused;
  if (tooLarge) return Error::fatal("playlist is larger than 8 MiB");
  return Error();
}

Error fetchBytes(TransferHost& host, const CancelToken& ctx, Download& d, const std::string& url,
                 int64_t offset, int64_t length, const BodySink& sink) {
  HttpRequest req;
  if (Error err = buildRequest(host, d, url, req)) return err;
  const bool ranged = length >= 0;
  if (ranged) {
    req.headers.set("Range",
                    "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1));
  }
  const std::shared_ptr<Limiter> global = host.globalLimiter();
  std::shared_ptr<Limiter> own;
  {
    std::lock_guard lock(d.mu);
    d.ensureLim();
    own = d.lim;
  }
  Error refused;
  int64_t skip = 0;      // bytes before the range in a whole-resource answer
  int64_t left = -1;     // bytes of the range still wanted; -1: everything
  bool whole = false;    // a whole-resource answer to a ranged request: cut to the range
  bool stopped = false;  // the sink stopped the transfer
  Error err = host.httpClient()->get(
      ctx, req,
      [&](const HttpResponse& resp) {
        if (resp.status == 200) {
          whole = ranged;
          skip = ranged ? offset : 0;
        } else if (resp.status == 206) {
          if (ranged && rangeStart(resp.headers.get("Content-Range")) != offset) {
            refused = Error::fatal("the server answered with another part of the file");
          }
        } else {
          refused = statusErr(resp.status);
        }
        left = ranged ? length : -1;
        return !refused;
      },
      [&](const char* data, size_t n) {
        global->Wait(ctx, static_cast<int64_t>(n));
        own->Wait(ctx, static_cast<int64_t>(n));
        if (ctx.cancelled()) return false;
        const size_t dropped = static_cast<size_t>(std::min<int64_t>(skip, int64_t(n)));
        skip -= static_cast<int64_t>(dropped);
        data += dropped;
        n -= dropped;
        if (left >= 0) n = static_cast<size_t>(std::min<int64_t>(left, int64_t(n)));
        if (n > 0 && !sink(data, n)) {
          stopped = true;
          return false;
        }
        if (left >= 0) left -= static_cast<int64_t>(n);
        // A partial answer ends by itself, which keeps its connection for the next request.
        return !(whole && left == 0);
      });
  if (err) return err;
  if (refused) return refused;
  if (stopped) return Error();
  if (left > 0) return Error::failure("unexpected EOF");
  return Error();
}

}  // namespace quenvar
