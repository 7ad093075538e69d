// Whether this build runs under AddressSanitizer or ThreadSanitizer. Their allocators keep freed memory (ASan's
// quarantine, TSan's shadow), so a resident-memory figure says nothing about the code under test there.
#pragma once

namespace dms::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace dms::testing
