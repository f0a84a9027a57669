// Poisoning of free and uncarved block memory for AddressSanitizer builds.
//
// The allocator maps its own memory, so AddressSanitizer knows nothing of the
// blocks inside a segment. Free and never-carved blocks are poisoned so that a
// use after free or a write past a block is reported like one on the C heap;
// the allocator unpoisons the link word it reads or writes and the whole
// block it hands out. Other builds compile these to nothing.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KALDURINE_POISON(addr, size) ASAN_POISON_MEMORY_REGION((addr), (size))
#define KALDURINE_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION((addr), (size))
#else
#define KALDURINE_POISON(addr, size) ((void)(addr), (void)(size))
#define KALDURINE_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif
