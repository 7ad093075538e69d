// The row reads of stream set-up over a reader, on a pool of their own as the wiring makes them.
#pragma once

#include <cstddef>

#include "internal/grpc/provider/row_reads.h"
#include "internal/wire/pool_runner.h"
#include "service/exec/exec.h"

namespace dms::internal::provider {

struct PooledRowReads {
  explicit PooledRowReads(InstanceReader& reader, std::size_t threads = exec::kDefaultRowReadThreads)
      : pool(exec::kRowReadThread, threads, exec::kDefaultRowReadQueue), reads(reader, runner) {}

  exec::WorkerPool pool;
  wire::PoolTaskRunner runner{pool, "row reads stopped"};
  RowReads reads;  // last: it waits for its reads while the pool still runs them
};

}  // namespace dms::internal::provider
