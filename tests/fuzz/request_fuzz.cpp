// Feeds arbitrary bytes as a request body to the body reader and every request decoder; any
// crash, hang or sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/http.hpp"
#include "api/requests.hpp"
#include "api/server.hpp"
#include "config/config.hpp"
#include "engine/add.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenvar;
  ApiRequest req;
  req.body.assign(reinterpret_cast<const char*>(data), size);
  auto body = readJSON(req);
  if (!body) return 0;
  (void)decodeAddRequest(*body);
  (void)decodeAddItem(*body);
  (void)decodePendingBatch(*body);
  (void)decodeActionRequest(*body);
  (void)decodePropsRequest(*body);
  (void)decodeOpenRequest(*body);
  (void)decodeURLChangeRequest(*body);
  (void)decodeExpandRequest(*body);
  (void)decodeConfig(*body);
  return 0;
}
