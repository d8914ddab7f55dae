// Whether this build runs under a sanitizer. Their runtimes map memory of their own as the load
// runs (allocator regions, thread registries) and serve allocations from an allocator of their
// own, so there the process's mappings and heap figures say nothing about the code under test.
#ifndef VELTO_TEST_SANITIZED_H
#define VELTO_TEST_SANITIZED_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#endif
