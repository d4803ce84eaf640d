#pragma once
// The transfer of one download: the segmented HTTP transfer with its connection workers.

#include "base/cancel.hpp"
#include "base/error.hpp"

namespace quenvar {

struct Download;
class TransferHost;

// Runs the whole transfer of d under the download's token `ctx`. Returns none when the file
// is complete and in place, the token's error when `ctx` was cancelled, else the failure.
// Writes progress into d under its lock and never writes its status.
Error execute(TransferHost& host, const CancelToken& ctx, Download& d);

// The one error that means the file on the server changed since the download began.
Error fileChangedErr();

}  // namespace quenvar
