#include "service/fair/hand_on.h"

#include <deque>
#include <utility>

namespace dms::fair {
namespace {

struct Loop {
  std::deque<std::function<void()>> next;
  bool givingBack = false;  // within a give-back that may still hand one piece on
};
thread_local Loop* tlLoop = nullptr;  // the loop of the RunThenGiveBack outermost on this thread

}  // namespace

void RunThenGiveBack(const std::function<void()>& task, Share& held, const std::function<void()>& then) {
  task();
  Loop own;
  Loop* loop = tlLoop != nullptr ? tlLoop : &own;
  const bool outermost = loop == &own;
  if (outermost) tlLoop = &own;
  loop->givingBack = true;
  held.Release();
  loop->givingBack = false;
  if (then) then();
  if (!outermost) return;  // the outer loop runs what this let in
  while (!own.next.empty()) {
    std::function<void()> t = std::move(own.next.front());
    own.next.pop_front();
    t();
  }
  tlLoop = nullptr;
}

bool TakeHere(std::function<void()>& task) {
  Loop* loop = tlLoop;
  // One piece per place given back: a grown whole's further grants go to other threads, to run beside it.
  if (loop == nullptr || !loop->givingBack) return false;
  loop->givingBack = false;
  loop->next.push_back(std::move(task));
  return true;
}

}  // namespace dms::fair
