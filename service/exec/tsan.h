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
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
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

// Opening a client call or stream. gRPC's inline code sets the call's completion tags in the call's arena here,
// and the callback thread reads them at every later step, in an order the core gives and TSan cannot see. The
// setters are suppressed by name, but for a stream that lives long the record of those writes is gone by the time
// a late step reads them, so the report names no setter; the writes made while opening are not recorded at all
// instead. Keep only the opening call inside.
class [[maybe_unused]] TsanOpening {
 public:
#ifdef DMS_TSAN
  TsanOpening() { AnnotateIgnoreWritesBegin(__FILE__, __LINE__); }
  ~TsanOpening() { AnnotateIgnoreWritesEnd(__FILE__, __LINE__); }
#else
  TsanOpening() = default;
#endif
  TsanOpening(const TsanOpening&) = delete;
  TsanOpening& operator=(const TsanOpening&) = delete;
};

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
