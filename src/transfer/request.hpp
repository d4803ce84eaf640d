#pragma once
// Every request of the transfer is built here, and the status codes it does not accept become
// errors whose kind decides whether retrying can help.

#include <string>

#include "base/error.hpp"
#include "network/http_client.hpp"

namespace quenvar {

struct Download;
class TransferHost;

// A GET for `url` with the download's headers: User-Agent (its own, else the configured one),
// Accept, Accept-Encoding identity, Referer and Cookie when set, Basic authorization when it
// has a user name. Fails only for a URL that does not parse. Takes d.mu and then the engine
// lock (through `host`), each on its own: call it holding neither.
Error newRequest(TransferHost& host, const Download& d, const std::string& url, HttpRequest& out);

// The connections the download may open: its own number, else the configured default. Takes
// d.mu and then the engine lock, each on its own: call it holding neither.
int connectionsOf(TransferHost& host, const Download& d);

// "HTTP <code> <reason>": retryable for 408, 425, 429 and 5xx, fatal for every other status.
Error statusErr(int status);

// The standard reason phrase of a status code, "" for a code without one.
const char* statusText(int status);

}  // namespace quenvar
