#pragma once
// The list file "downloads.json": {"items":[...]} with each record's keys in declaration order,
// compact. Pass and Cookie are stored protected under the key of the folder `dir`.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "engine/download.hpp"

namespace quenvar {

// Encodes one record; the caller holds d.mu.
OrderedJson encodeDownloadLocked(const std::string& dir, const Download& d);
// Decodes the list document; none when it does not decode. Protected values come back plain.
std::optional<std::vector<std::shared_ptr<Download>>> decodeDownloadList(const std::string& dir,
                                                                         const std::string& text);

}  // namespace quenvar
