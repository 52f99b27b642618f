// Work split into blocks fixed by the data, run on a few threads. Each block
// writes only its own part of the output, so the results do not depend on
// how many threads ran or which thread took which block.
#ifndef QUORLAN_BLOCKS_H
#define QUORLAN_BLOCKS_H

#include "checks.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlan {

inline void require_threads(int threads) {
  if (threads < 1)
    reject("`threads` must be a positive count, not " +
           (threads == NA_INTEGER ? std::string("NA") : std::to_string(threads)) + ".");
}

// Calls work(scratch, b) for every block b in [0, blocks), where each thread
// owns one scratch made by make_scratch(). Workers must not touch R; the
// first failure among them is raised here, after all have stopped.
template <typename MakeScratch, typename Work>
void run_blocks(std::size_t blocks, int threads, MakeScratch make_scratch, Work work) {
  std::atomic<std::size_t> next(0);
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto worker = [&]() {
    try {
      auto scratch = make_scratch();
      for (std::size_t b = next++; b < blocks; b = next++) work(scratch, b);
    } catch (...) {
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      next = blocks;
    }
  };
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(threads), blocks);
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorlan

#endif
