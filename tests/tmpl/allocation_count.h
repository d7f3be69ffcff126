#pragma once
// Counts what operator new hands out, by thread: a program that links
// allocation_count.cpp measures the bytes a piece of work allocates as the difference
// of two readings taken on the thread that does it.
#include <cstddef>

namespace zelvoh::testing {

// The bytes operator new has handed out on the calling thread so far.
size_t AllocatedOnThisThread();

}  // namespace zelvoh::testing
