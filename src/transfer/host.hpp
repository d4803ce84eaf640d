#pragma once
// TransferHost is what the transfer needs of the engine, kept narrow so that the transfer
// never sees the engine itself. Every call takes the engine lock itself: call it holding
// neither the engine lock nor a download's lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quenvar {

class CancelToken;
class HttpClient;
class Limiter;
struct Download;

class TransferHost {
 public:
  virtual ~TransferHost() = default;

  // The client current at this moment; a proxy change applies to the next call.
  virtual std::shared_ptr<const HttpClient> httpClient() = 0;
  // The configured User-Agent.
  virtual std::string userAgent() = 0;
  // The category of a file name by its extension, "General" when none fits.
  virtual std::string detectCategory(const std::string& name) = 0;
  // The folder of the category with exactly this name when it has one, else the base folder.
  virtual std::string categoryDir(const std::string& category) = 0;
  // `name`, or its first variant "base (n).ext", whose own name and part name (name + ".part")
  // no file in `dir` and no list entry other than `self` in the same folder uses, as its final
  // name, part name or stream work folder.
  virtual std::string uniqueName(const std::string& dir, const std::string& name,
                                 const Download* self) = 0;
  // The configured retries of a failing segment and default connection count.
  virtual int retries() = 0;
  virtual int defaultConns() = 0;
  // The limiter every transfer of the process shares.
  virtual std::shared_ptr<Limiter> globalLimiter() = 0;
  // Waits `d` unless `ctx` is cancelled first (false then); back-off waits go through here.
  virtual bool backoff(const CancelToken& ctx, std::chrono::milliseconds d) = 0;
};

}  // namespace quenvar
