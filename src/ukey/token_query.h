// CTokenQuery: the USB tokens that show themselves as CD-ROM drives, found, opened, queried and
// closed afresh on every call. It has no state; one exists per process, created on first use and
// never destroyed. Failures show as a smaller count or "", never in the last-error message.
#pragma once

class CTokenQuery {
  public:
    // The process's one query object.
    static CTokenQuery* Instance();

    // The number of tokens that count (0 to 4).
    int saGetTokenCount();
    // The serial number / CFCA id of token n (from 1) as a new text, "" when there is none.
    char* saGetTokenSN(short n);
    char* saGetTokenCFCAId(short n);

  private:
    CTokenQuery() = default;
};
