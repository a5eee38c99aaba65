// The stream proxy: joins two byte streams, copying each one's bytes into the
// other until both directions have ended, then reports what went each way.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "task/stream.h"

namespace ostrel::proxy {

struct Result {
  // The direction that writes into the first stream (reads the second).
  Error Error1;
  std::int64_t BytesWritten1 = 0;
  // The direction that writes into the second stream (reads the first).
  Error Error2;
  std::int64_t BytesWritten2 = 0;
};

// Where each direction adds the bytes its destination takes, as they go, for
// callers that watch a connection while it runs. Null counts nothing. The
// counters must stay valid until Do returns (both copy tasks have ended).
struct LiveCounts {
  std::uint64_t* written1 = nullptr;
  std::uint64_t* written2 = nullptr;
};

// Copies both ways until either side ends, then closes both streams and
// returns. An error slot is set only when its own direction failed: a read or
// a write of that direction went wrong. A clean end of stream, and a read that
// ends because the other direction has finished and closed its source, leave
// the slot empty. Byte counts are the bytes each destination took, including
// those of a write that failed part-way. No half-close: the end of either
// stream ends both directions.
asio::awaitable<Result> Do(std::shared_ptr<task::Stream> io1, std::shared_ptr<task::Stream> io2,
                           LiveCounts live = {});

}  // namespace ostrel::proxy
