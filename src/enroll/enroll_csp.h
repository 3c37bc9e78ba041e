// CEnrollCSP: the enrollment parameters kept between CreateX509ReqData and ImportCertData.
#pragma once

#include "util/win32.h"

class CEnrollCSP {
  public:
    CEnrollCSP();

    WCHAR m_wszProvider[260];   // CSP name, at most 259 characters
    WCHAR m_wszContainer[260];  // key container name, at most 259 characters
    DWORD m_dwKeySpec;          // 1 AT_KEYEXCHANGE, 2 AT_SIGNATURE
    DWORD m_dwKeyType;          // 0 RSA-1024, 1 RSA-2048, 2 SM2
};
