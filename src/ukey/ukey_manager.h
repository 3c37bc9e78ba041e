// CUKeyManager: USB keys reached through their makers' CSPs. Script names the vendor CSPs in a
// small XML text (SetUKeyVendor); the keys they see are then numbered from 1 across all of them
// (GetUKeyCount) and addressed by that number. The manager keeps the vendor list and a snapshot
// of the keys between calls. No method writes the last-error message: failures show as "" or 0.
#pragma once

#include "util/ordered_list.h"
#include "util/win32.h"

// A vendor CSP name as the list keeps it: at most 254 characters, A-Z folded to lower case, the
// rest of the 256 bytes zero.
struct UKeyVendorName {
    char szName[256];
};

// One key seen by the last GetUKeyCount: its number within its CSP (from 1) and that CSP.
struct UKeyEntry {
    DWORD dwIndex;
    char szProvider[256];
};

class CUKeyManager {
  public:
    static constexpr size_t kMaxVendorNameLength = 254;

    CUKeyManager() = default;
    ~CUKeyManager();
    CUKeyManager(const CUKeyManager&) = delete;
    CUKeyManager& operator=(const CUKeyManager&) = delete;

    // Replaces the vendor list with the CSPs named by the XML text; the key snapshot stays.
    void SetUKeyVendor(const char* xml);
    // Rebuilds the key snapshot from every vendor CSP and returns the number of keys.
    short GetUKeyCount();
    // The serial number of key n of the snapshot: a new text, "" on any failure.
    char* GetUKeySN(short n);
    // The number of certificates on key n, 0 on any failure.
    short GetUKeyCertCount(short n);
    // Asks the CSP of key n to change the key's PIN; the CSP asks the user for what it needs.
    // False when the CSP refused (the reason is in the last-error message), so that a page can
    // tell a failed change from a done one; true otherwise, a number without a key included.
    bool ChangeUKeyPin(short n);
    // The serial number of the key holding the certificate with this serial number text, from the
    // first CSP that answers: a new text, "" when none does. Empties the key snapshot.
    char* GetUKeySNByCertSN(const char* certSN);

    const COrderedList<UKeyVendorName>& Vendors() const { return m_vendorList; }
    const COrderedList<UKeyEntry>& Keys() const { return m_keyList; }

  private:
    void AddVendor(const char* csp);
    // Entry n (from 1) of the key snapshot, or nullptr for a number outside it.
    const UKeyEntry* FindKey(short n) const;

    COrderedList<UKeyVendorName> m_vendorList;
    COrderedList<UKeyEntry> m_keyList;
};
