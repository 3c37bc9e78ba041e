#include "ukey/token_query.h"

#include "report/result_text.h"

CTokenQuery* CTokenQuery::Instance() {
    // Made at the first call; it has nothing to destroy, so it lasts until the module goes, and
    // nothing is left behind when a browser unloads the module.
    static CTokenQuery instance;
    return &instance;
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
