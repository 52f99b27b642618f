// Work split into blocks fixed by the data, run on a few threads. Each block
// writes only its own part of the output, so the results do not depend on
// how many threads ran or which thread took which block. The calling thread
// takes blocks too and checks for a user interrupt after each one; threads
// that cannot start leave their share to those that did.
#ifndef QUORLAN_BLOCKS_H
#define QUORLAN_BLOCKS_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quorlan {

// Work in blocks of `per` items over [0, n): how many blocks there are, and
// the items [lo, hi) of block b.
struct ItemRange {
  std::size_t lo, hi;
};

inline std::size_t count_blocks(std::size_t n, std::size_t per) { return (n + per - 1) / per; }

inline ItemRange block_items(std::size_t b, std::size_t n, std::size_t per) {
  return {b * per, std::min(n, (b + 1) * per)};
}

// Whether the user asked to interrupt, and the interrupt raised as R
// raises it (interrupts.cpp: the one place the threads meet R). Only the
// calling thread asks.
bool user_interrupted();
[[noreturn]] void raise_interrupt();

// Calls work(scratch, b) for every block b in [0, blocks), where each thread
// owns one scratch made by make_scratch(). Workers must not touch R; the
// first failure among them is raised here, after all have stopped. On a
// user interrupt no further block is handed out, the workers finish the
// blocks they hold and the interrupt is raised.
template <typename MakeScratch, typename Work>
void run_blocks(std::size_t blocks, int threads, MakeScratch make_scratch, Work work) {
  std::atomic<std::size_t> next(0);
  std::atomic<bool> interrupted(false);
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto worker = [&](bool calling) {
    try {
      auto scratch = make_scratch();
      for (std::size_t b = next++; b < blocks; b = next++) {
        work(scratch, b);
        if (calling && user_interrupted()) {
          interrupted = true;
          next = blocks;
        }
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      next = blocks;
    }
  };
  // More threads than blocks or than the machine runs at once only cost.
  std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(threads), blocks);
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware > 0) workers = std::min<std::size_t>(workers, hardware);
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < workers; ++t) {
    try {
      pool.emplace_back(worker, false);
    } catch (const std::exception&) {
      // No thread (std::system_error) or no room to keep one: run on those
      // that started.
      break;
    }
  }
  worker(true);
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  if (interrupted) raise_interrupt();
}

}  // namespace quorlan

#endif
