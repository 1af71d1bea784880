// Why the calling thread's last call of an exported function ended.
#pragma once

namespace pellandra {

// Records the result of the exported call that is ending on this thread.
void setLastResult(int result) noexcept;

// The result of this thread's last exported call; success before the first.
int lastResult() noexcept;

// The short English text of a result, or "unknown result". Static, never null.
const char *resultText(int result) noexcept;

} // namespace pellandra
