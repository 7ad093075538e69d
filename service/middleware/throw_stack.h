// The call stack of the most recent throw on this thread, and its text form for panic log entries.
#pragma once

#include <string>
#include <vector>

namespace dms::middleware {

// Program counters from the throwing frame outward, captured when the exception was thrown on this thread.
std::vector<void*> LastThrowStack();

// One block per frame: "file:line (0xpc)\n", then "\tfunction: source line\n" when the source file can be read.
std::string FormatStack(const std::vector<void*>& pcs);

}  // namespace dms::middleware
