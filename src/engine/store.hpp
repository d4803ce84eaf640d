#pragma once
// The list file "downloads.json": {"items":[...]} with each record's keys in declaration order,
// compact. Pass and Cookie are stored protected under the key of the folder `dir`. Both
// directions stream (no document tree) so that lists of many thousands load and save quickly.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/download.hpp"
#include "platform/desktop.hpp"

namespace quenvar {

// Appends one record as a JSON object; the caller holds d.mu. Without `flushed` (the part
// file's newest bytes may not be on disk) each segment records its Saved position, never one
// beyond what an earlier save proved durable.
void appendDownloadLocked(std::string& out, SecretKeyring& keys, const Download& d,
                          bool flushed = true);

// Decodes the list document; none when it does not decode (not JSON, or a value of the wrong
// type). Keys match exactly or else ignoring case; unknown keys are ignored; null leaves a
// field as it is. Protected values come back plain.
std::optional<std::vector<std::shared_ptr<Download>>> decodeDownloadList(const std::string& dir,
                                                                         const std::string& text);

}  // namespace quenvar
