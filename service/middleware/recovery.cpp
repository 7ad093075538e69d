/*
 * Turns an exception from a later handler into a logged stack and an internal server error answer.
 */
#include <exception>

#include "service/logger/logger.h"
#include "service/middleware/middleware.h"
#include "service/middleware/throw_stack.h"

namespace dms::middleware {

namespace {

void answerPanic(httpx::Ctx& c, const std::string& what) {
  // Must come first: another throw on this thread would overwrite the recorded stack.
  const std::string stack = FormatStack(LastThrowStack());
  const Context ctx = c.RequestContext().WithValue(std::string(Context::kStackKey), errors::Plain(stack));
  logger::WithContext(ctx).Errorf("[panic]: %s", what);
  httpx::ResError(c, errors::ErrInternalServer);
}

}  // namespace

httpx::Handler RecoveryMiddleware() {
  return httpx::Inline([](httpx::Ctx& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      answerPanic(c, e.what());
    } catch (...) {
      // Reached by thrown values not derived from std::exception, which carry no message to read.
      answerPanic(c, "unknown fault");
    }
  });
}

}  // namespace dms::middleware
