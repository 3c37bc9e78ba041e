#include "enroll/enroll_csp.h"

CEnrollCSP::CEnrollCSP() : m_wszProvider{}, m_wszContainer{}, m_dwKeySpec(1), m_dwKeyType(0) {}
