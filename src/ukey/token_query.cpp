#include "ukey/token_query.h"

#include <new>

#include "operations/result_text.h"

CTokenQuery* CTokenQuery::Instance() {
    // Never destroyed: it lives until the process ends.
    static CTokenQuery* instance = new (std::nothrow) CTokenQuery();
    return instance;
}

// The device walk (enumeration, the SCSI pass-through transport and the three smart-card
// commands) is still to come; until then no token is found.

int CTokenQuery::saGetTokenCount() {
    return 0;
}

char* CTokenQuery::saGetTokenSN(short) {
    return NewText("");
}

char* CTokenQuery::saGetTokenCFCAId(short) {
    return NewText("");
}
