// The replacement operators behind allocation_counter.hpp.
#include "tests/support/allocation_counter.hpp"

#include <cstdlib>
#include <new>

// Both start constant-initialized, so counting is off until a test turns it on.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};

namespace {
// Out of line so the compiler does not pair malloc with operator delete.
[[gnu::noinline]] void* counted_alloc(std::size_t size) noexcept {
  // A relaxed load is enough to gate counting. The increment still counts a request whose malloc
  // then fails.
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  // A zero-byte request becomes one byte, so a successful new never returns a null pointer.
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void counted_free(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t size) {
  // Only the throwing forms throw bad_alloc; the nothrow forms below return the null pointer from
  // counted_alloc.
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
// Goes through the replaced scalar new, so each array allocation counts once.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_alloc(size);
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The size is ignored, and no delete form touches the counter.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
