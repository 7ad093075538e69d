// Hand-over marks for ThreadSanitizer at gRPC's callback API. The distribution's gRPC core and Abseil are not
// instrumented, so the order the core gives between the thread that starts an operation (StartRead, StartWrite,
// StartCall, Finish, a unary call) and the thread that runs its reaction is invisible to TSan. The starter calls
// TsanRelease on the reactor's (or call's) address just before it starts the operation, a unary call's callback
// calls TsanAcquire on the same address first thing, and a reactor's reaction opens with a TsanReaction for its
// whole body: it also passes on what gRPC did on this thread before the reaction (its tag's functor, its
// refcounts) and what the reaction itself did, which the next reaction or the reactor's end on another thread
// touches again. Outside a TSan build all of them are empty.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define DMS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DMS_TSAN 1
#endif
#endif

#ifdef DMS_TSAN
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}
#endif

namespace dms::exec {

#ifdef DMS_TSAN
inline void TsanRelease(const void* addr) { __tsan_release(const_cast<void*>(addr)); }
inline void TsanAcquire(const void* addr) { __tsan_acquire(const_cast<void*>(addr)); }
#else
inline void TsanRelease(const void*) {}
inline void TsanAcquire(const void*) {}
#endif

// The end of served calls. Each served call's reactor calls TsanCallServed at the end of its OnDone; a server's
// shutdown, which returns only once every call's OnDone has run, then calls TsanCallsServed, so that what the calls
// did (a stream's end handed to the registry) is ordered before what follows the shutdown (the registry's end).
inline const void* TsanServedCalls() {
  static const char served = 0;
  return &served;
}
inline void TsanCallServed() { TsanRelease(TsanServedCalls()); }
inline void TsanCallsServed() { TsanAcquire(TsanServedCalls()); }

class TsanReaction {
 public:
  explicit TsanReaction(const void* reactor) : reactor_(reactor) {
    TsanAcquire(reactor_);
    TsanRelease(reactor_);
  }
  ~TsanReaction() { TsanRelease(reactor_); }
  TsanReaction(const TsanReaction&) = delete;
  TsanReaction& operator=(const TsanReaction&) = delete;

 private:
  const void* const reactor_;
};

}  // namespace dms::exec
