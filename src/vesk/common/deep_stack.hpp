#pragma once
// The engine's recursive walks over a text (the compiler's, mostly) need a stack in proportion to
// its nesting, which the caller's thread may not have: DuckDB's worker threads get 512 KiB on some
// platforms. A deep text is walked on a thread of the engine's own instead.
#include <cstddef>
#include <functional>

namespace vesk {

// The stack of that thread: the accepted nesting at a few KiB a level, with room to spare.
inline constexpr size_t kDeepStackBytes = 64u << 20;

// Runs `work` on a thread with a stack of `bytes` and waits for it; what `work` throws is thrown
// here. Throws EngineError when no such thread can be started.
void run_on_deep_stack(const std::function<void()> &work, size_t bytes = kDeepStackBytes);

} // namespace vesk
