// Running a piece of work on a thread of its own whose stack size is chosen here, not by whoever
// called us (a browser's plug-in thread, a host's 4 MiB one): for recursion whose worst depth is
// bounded by its input, so that it fits the stack by construction.
#pragma once

#include <cstddef>

// Runs body(context) on a new thread with a stack of `bytes` (reserved, not committed up
// front) and waits for it. False, with nothing run, when no such thread could be started.
bool RunOnFixedStack(size_t bytes, void (*body)(void*), void* context);
