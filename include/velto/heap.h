// Giving freed memory back to the system where the C library offers a way. glibc's malloc_trim and
// mallopt are looked up at run time, once, so that the code builds and runs unchanged on a small C
// library without them (there these do nothing).
#ifndef VELTO_HEAP_H
#define VELTO_HEAP_H

#include <dlfcn.h>

namespace velto {

// Pages that freed blocks left in the allocator's arenas go back to the system.
inline void heap_trim() {
  using trim_fn = int (*)(unsigned long);
  static const trim_fn trim = reinterpret_cast<trim_fn>(dlsym(RTLD_DEFAULT, "malloc_trim"));
  if (trim != nullptr) trim(0);
}

// At most `arenas` allocator arenas, so that memory one thread frees serves the next instead of
// staying in an arena of its own after a burst of threads; blocks of `mmap_from` bytes and more
// are mappings of their own, back to the system when freed. glibc's parameter numbers: there is no
// other C library whose mallopt takes them.
inline void heap_settings(int arenas, int mmap_from) {
  using mallopt_fn = int (*)(int, int);
  const auto set = reinterpret_cast<mallopt_fn>(dlsym(RTLD_DEFAULT, "mallopt"));
  if (set == nullptr || dlsym(RTLD_DEFAULT, "gnu_get_libc_version") == nullptr) return;
  constexpr int kArenaMax = -8, kMmapThreshold = -3;
  set(kArenaMax, arenas);
  set(kMmapThreshold, mmap_from);
}

}  // namespace velto

#endif
