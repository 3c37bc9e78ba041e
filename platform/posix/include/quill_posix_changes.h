// Changes to the user's database that stand or fall together, for tools that make several calls
// of which all must be written or none (quillcert's import: a key's container, its key, its
// certificate in a store). Between QuillBeginChanges() and QuillEndChanges(), every change this
// thread makes through the layer's calls is one transaction of the database: QuillEndChanges(TRUE)
// commits them together, QuillEndChanges(FALSE) or a commit that fails (a full disk, say) leaves
// none of them, and what the process had read is read again. Other processes wait for the end
// (for as long as the layer's busy timeout) before they change anything themselves.
// This layer's own calls: Windows has none like them.
#pragma once

#include "windows.h"

// FALSE with the last error when the database cannot be opened, or when this thread has begun
// changes already (ERROR_INVALID_FUNCTION).
extern "C" BOOL WINAPI QuillBeginChanges(void);
// FALSE with the last error when the commit failed or nothing was begun (ERROR_INVALID_FUNCTION);
// the changes are then gone.
extern "C" BOOL WINAPI QuillEndChanges(BOOL commit);
