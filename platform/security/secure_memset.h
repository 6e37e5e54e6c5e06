#pragma once
// Fills memory in a way the compiler may not drop, even when the buffer is never read again
// (wiping a password just before it is freed).
#include <cstddef>

void* secure_memset(void* p, int c, std::size_t n);
