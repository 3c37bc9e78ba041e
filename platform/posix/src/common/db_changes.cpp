// QuillBeginChanges and QuillEndChanges (quill_posix_changes.h): one write transaction of the user
// database held open by the thread between the two calls; the layer's own transactions inside it
// become its savepoints.
#include <memory>

#include "entry_point.h"
#include "quill_posix_changes.h"
#include "user_db.h"

using namespace quill::posix;

namespace {

thread_local std::unique_ptr<detail::TransactionScope> t_changes;

}  // namespace

extern "C" BOOL WINAPI QuillBeginChanges(void) {
    const Call call = Called(__func__);
    return Guard(Channel::kStore, call, FALSE, [&]() -> BOOL {
        if (t_changes != nullptr)
            return Fail(ERROR_INVALID_FUNCTION);
        auto scope = std::make_unique<detail::TransactionScope>(true);
        if (scope->db() == nullptr)
            return FALSE;  // its last error
        t_changes = std::move(scope);
        return TRUE;
    });
}

extern "C" BOOL WINAPI QuillEndChanges(BOOL commit) {
    const Call call = Called(__func__, commit);
    return Guard(Channel::kStore, call, FALSE, [&]() -> BOOL {
        if (t_changes == nullptr)
            return Fail(ERROR_INVALID_FUNCTION);
        std::unique_ptr<detail::TransactionScope> scope = std::move(t_changes);
        if (!commit) {
            scope.reset();  // rolled back
            return TRUE;
        }
        if (scope->Commit())
            return TRUE;
        const DWORD error = GetLastError();
        scope.reset();
        return Fail(error);
    });
}
