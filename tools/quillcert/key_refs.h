// Key containers and the certificates that name them: what quillcert keys and quillcert delete
// need to tell a key still in use from one that is not.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/win32.h"

namespace quillcert {

struct Container {
    std::wstring provider;
    DWORD type = 0;
    std::string name;
};

// A certificate of one of the plug-in's stores whose key is a given container.
struct CertUse {
    std::string store;
    std::string serial;
    std::string subject;
    std::vector<BYTE> encoded;  // to tell one certificate from another with the same serial
};

// The providers installed, by name, with their types.
std::vector<std::pair<std::wstring, DWORD>> Providers();
// Whether a provider keeps its keys on USB keys or cards (a hardware or removable one).
bool IsTokenProvider(HCRYPTPROV prov);
// The container names of a provider's keys present now.
std::vector<std::string> ContainerNames(HCRYPTPROV prov);

// The key container named by a certificate's key-provider property; false without one.
bool ContainerOf(PCCERT_CONTEXT cert, Container* out);

// The certificates in the plug-in's stores whose key is the container.
std::vector<CertUse> CertificatesUsing(const Container& c);

// The providers installed whose keys live on this computer (not on a USB key or card), with
// their containers; the containers of USB-key providers are never deleted by quillcert.
std::vector<Container> SoftwareContainers();
bool IsTokenProvider(const std::wstring& provider, DWORD type);

// Deletes the container; false (the thread's last error set) when the provider refuses.
bool DeleteContainer(const Container& c);

}  // namespace quillcert
