#pragma once
// The last step of a successful transfer: the part file takes its final name, the record its
// completion, the file the server's time, and a checksum given by the user is verified.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quenvar {

struct Download;
class TransferHost;

// Verifies the checksum of the complete file at `partPath`, then moves it to a free final name
// in the download's folder (up to 8 attempts, 400 ms apart), records name, completion time and
// size and stamps Last-Modified. A file that fails the check stays unfinished under the
// download's part name with its record unchanged. Runs on the worker after every connection
// ended; takes d's lock only for its fields.
Error finish(TransferHost& host, Download& d, const std::string& partPath);

inline constexpr const char* kChecksumFormatError =
    "checksum must be 32 (MD5), 40 (SHA-1) or 64 (SHA-256) hexadecimal digits";

// Whether a checksum text given by the user is one verifyChecksum can check: an optional
// "label:" then 32, 40 or 64 hexadecimal digits, blanks around it allowed.
bool checksumValid(std::string_view checksum);

// None when the file matches `checksum` (an optional "label:" then 32, 40 or 64 hex digits for
// MD5, SHA-1 or SHA-256) or when the text has no recognised length; else the read failure or
// the fatal "checksum mismatch: expected <digits given>, got <digits of the file>", both in
// lower case. Streams the file.
Error verifyChecksum(const std::string& path, const std::string& checksum);

// Unix seconds of an HTTP date in IMF-fixdate, RFC 850 or asctime form; none when it is none.
std::optional<int64_t> parseHTTPDate(const std::string& text);

}  // namespace quenvar
