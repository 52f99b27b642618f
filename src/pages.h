// Large arrays on large pages where the system grants them on request.
// A fresh array is mapped page by page as it is first written, one fault per
// 4 KiB page; arrays of tens of megabytes take thousands of faults, which on
// some virtual machines cost more than the work done on the array. Linux
// maps 2 MiB pages instead where a range is marked MADV_HUGEPAGE (and
// transparent huge pages are not switched off). Elsewhere, and for small
// arrays, nothing changes. The advice never changes an array's contents.
#ifndef QUORLAN_PAGES_H
#define QUORLAN_PAGES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorlan {

const std::size_t kLargePage = std::size_t(1) << 21;

// Marks the whole large pages inside [p, p + bytes); the ragged ends keep
// small pages.
inline void advise_large_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < 2 * kLargePage) return;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t lo = (at + kLargePage - 1) & ~(std::uintptr_t(kLargePage) - 1);
  const std::uintptr_t hi = (at + bytes) & ~(std::uintptr_t(kLargePage) - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// Asks for the cache line at p to be loaded, for reads whose addresses are
// known well before they are made. On x86 the instruction is written out:
// GCC drops __builtin_prefetch as dead code where the address is computed
// from loads alone (a hash table's slot), which is where it pays most.
inline void prefetch(const void* p) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __asm__ volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#elif defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Room for n elements in an empty v, not yet written, on large pages where
// they are granted.
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
  if (!v.empty() || v.capacity() >= n) return;
  v.reserve(n);
  advise_large_pages(v.data(), n * sizeof(T));
}

// n copies of value, on large pages where they are granted.
template <class T>
std::vector<T> large_vector(std::size_t n, const T& value) {
  std::vector<T> v;
  reserve_large(v, n);
  v.assign(n, value);
  return v;
}

// An array of n values left unwritten, on large pages where they are
// granted, for arrays that are then written in whole on several threads:
// each page is first touched by the thread that fills it, and no thread
// writes zeros over it first.
template <class T>
class FreshArray {
  static_assert(std::is_trivial<T>::value, "FreshArray holds trivial values only");
  std::unique_ptr<T[]> values_;
  std::size_t size_ = 0;

 public:
  FreshArray() = default;
  explicit FreshArray(std::size_t n) : values_(new T[n]), size_(n) {
    advise_large_pages(values_.get(), n * sizeof(T));
  }
  T* data() { return values_.get(); }
  const T* data() const { return values_.get(); }
  std::size_t size() const { return size_; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) { return values_[i]; }
  const T& operator[](std::size_t i) const { return values_[i]; }
  void swap(FreshArray& other) {
    values_.swap(other.values_);
    std::swap(size_, other.size_);
  }
};

}  // namespace quorlan

#endif
