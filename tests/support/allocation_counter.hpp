// Counts heap allocations in one test binary by replacing the global
// operator new and delete.
//
// Link allocation_counter.cpp (the replacement operators) into the test
// binary once. Set `g_counting` around the code under test and read
// `g_allocations`; allocations made while `g_counting` is false are not
// counted, so other tests in the same binary are unaffected. Both are atomic,
// so code under test may run on other threads.
#pragma once

#include <atomic>
#include <cstddef>

extern std::atomic<bool> g_counting;
extern std::atomic<std::size_t> g_allocations;
