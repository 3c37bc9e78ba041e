// Raw signatures: over the SignData text ("UD", the data echoed; "US", the signature alone) and
// over the contents of the SignFile file ("UF"). All three go through Sign, which signs with the
// key behind the signer certificate and writes the signature as hexadecimal text.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/crypto_csp.h"
#include "engine/crypto_handles.h"
#include "report/error_report.h"
#include "operations/file_error_platform.h"
#include "report/joined_text.h"
#include "operations/implement_csp.h"
#include "report/result_text.h"
#include "operations/signature_text.h"

namespace {

// "65001" is the code page of the data text (UTF-8), written into every result.
constexpr std::string_view kDataTag = "UD65001:";
constexpr std::string_view kSignatureTag = "US65001:";
constexpr std::string_view kFileTag = "UF65001:";
constexpr int kLengthDigits = 8;

// Files of 2 GiB or more do not fit the 32-bit length a signature is made over.
constexpr long long kMaxFileSize = INT32_MAX;

// The reason SignData is empty, for context.
char* EmptySignDataFailure(const char* context, bool tooLong) {
    return ReportFailure(context, tooLong ? "Signed data length exceeds system limits!"
                                          : "Signed data can not be empty!");
}

// tag, the signature text's length and the signature text: the "US" and "UF" results.
char* SignatureResult(std::string_view tag, const char* signature) {
    const std::string_view sig(signature);
    return NewJoinedText({tag, CPaddedNumber(sig.size(), kLengthDigits), sig});
}

struct CFileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

char* CImplementCSP::Sign(const BYTE* data, DWORD length) {
    if (length == 0) {
        ReportError("Sign", "Signed data can not be empty!");
        return nullptr;
    }
    CCryptoCSP engine;
    if (!engine.AcquireContext())
        return nullptr;
    engine.SetHashAlgid(m_hashAlgorithm);
    if (!engine.CSPGetSignerCert(m_signerSerial))
        return nullptr;
    DWORD signatureLength = 0;
    CMallocPtr<BYTE> signature(engine.CSPSignData(data, length, &signatureLength));
    if (!signature)
        return nullptr;

    return SignatureText(signature.get(), signatureLength, m_hashAlgorithm);
}

char* CImplementCSP::GetSignData() {
    if (m_signData[0] == '\0')
        return EmptySignDataFailure("GetSignData", m_bSignDataTooLong);
    const std::string_view data(m_signData);
    CMallocPtr<char> signature(
        Sign(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size())));
    if (!signature)
        return FailText();
    const std::string_view sig(signature.get());
    char* text = NewJoinedText({kDataTag, CPaddedNumber(data.size(), kLengthDigits), data,
                                CPaddedNumber(sig.size(), kLengthDigits), sig});
    return text != nullptr ? text : ReportFailure("GetSignData", "malloc failed!");
}

char* CImplementCSP::GetSignature() {
    if (m_signData[0] == '\0')
        return EmptySignDataFailure("GetSignature", m_bSignDataTooLong);
    CMallocPtr<char> signature(Sign(reinterpret_cast<const BYTE*>(m_signData),
                                    static_cast<DWORD>(std::strlen(m_signData))));
    if (!signature)
        return FailText();
    char* text = SignatureResult(kSignatureTag, signature.get());
    return text != nullptr ? text : ReportFailure("GetSignature", "malloc failed!");
}

char* CImplementCSP::GetSignFile() {
    if (m_signFile[0] == '\0')
        return ReportFailure("GetSignFile", m_bSignFileTooLong
                                                ? "The file name length exceeds system limits!"
                                                : "The file name can not be empty!");
    std::unique_ptr<FILE, CFileCloser> file(std::fopen(m_signFile, "rb"));
    if (!file) {
        KeepFileErrorAsLastError(errno);
        return ReportSystemFailure("GetSignFile", "fopen failed!");
    }

    long size = -1;
    if (std::fseek(file.get(), 0, SEEK_END) == 0)
        size = std::ftell(file.get());
    // ftell cannot give the size of a file past its range (2 GiB with a 32-bit long): refused
    // like any file of 2 GiB or more, rather than signed short.
    if (size < 0 || static_cast<long long>(size) > kMaxFileSize)
        return ReportFailure("GetSignFile", "The file size exceeds system limits!");
    std::rewind(file.get());
    CMallocPtr<BYTE> contents(static_cast<BYTE*>(std::malloc(size > 0 ? size_t(size) : 1)));
    if (!contents)
        return ReportFailure("GetSignFile", "malloc failed!");
    // Only the bytes actually read are signed (the file may have shrunk since its size was taken).
    const size_t read = std::fread(contents.get(), 1, size_t(size), file.get());
    file.reset();

    CMallocPtr<char> signature(Sign(contents.get(), static_cast<DWORD>(read)));
    contents.reset();
    if (!signature)
        return FailText();
    char* text = SignatureResult(kFileTag, signature.get());
    return text != nullptr ? text : ReportFailure("GetSignFile", "malloc failed!");
}
