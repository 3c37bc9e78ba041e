// Raw signatures: over the SignData text ("UD", the data echoed; "US", the signature alone) and
// over the contents of the SignFile file ("UF"). All three go through Sign, which signs with the
// key behind the signer certificate and writes the signature as hexadecimal text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/crypto_csp.h"
#include "engine/crypto_handles.h"
#include "operations/file_pieces.h"
#include "operations/implement_csp.h"
#include "operations/sign_file.h"
#include "operations/signature_text.h"
#include "report/error_report.h"
#include "report/joined_text.h"
#include "report/result_text.h"

namespace {

// "65001" is the code page of the data text (UTF-8), written into every result.
constexpr std::string_view kDataTag = "UD65001:";
constexpr std::string_view kSignatureTag = "US65001:";
constexpr std::string_view kFileTag = "UF65001:";
constexpr int kLengthDigits = 8;

// Files of 2 GiB or more do not fit the 32-bit length a signature is made over.
constexpr int64_t kMaxFileSize = INT32_MAX;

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

// A (short) text from the C runtime heap moved into memory from allocate: the new text, or nullptr
// when either is missing.
char* MovedText(char* text, TextMemory allocate, size_t* length) {
    CMallocPtr<char> owned(text);
    return owned ? NewJoinedText({std::string_view(owned.get())}, allocate, length) : nullptr;
}

constexpr char kEmptyData[] = "Signed data can not be empty!";

// Files are hashed in pieces of this size, a few read ahead, so signing a large file takes
// little memory.
constexpr size_t kFilePiece = size_t{1} << 20;

// The steps every raw signature shares: the default context, the signer certificate, the
// signature that sign(engine, &length) makes, and its text. A new text, or nullptr after a report.
template <class SignBody>
char* SignWithEngine(const CImplementCSP& op, SignBody&& sign) {
    CCryptoCSP engine;
    if (!engine.AcquireContext())
        return nullptr;
    engine.SetHashAlgid(op.m_hashAlgorithm);
    if (!engine.CSPGetSignerCert(op.m_signerSerial))
        return nullptr;
    DWORD signatureLength = 0;
    CMallocPtr<BYTE> signature(sign(engine, &signatureLength));
    if (!signature)
        return nullptr;
    return SignatureText(signature.get(), signatureLength, op.m_hashAlgorithm);
}

}  // namespace

char* CImplementCSP::Sign(const BYTE* data, DWORD length) {
    if (length == 0) {
        ReportError("Sign", kEmptyData);
        return nullptr;
    }
    return SignWithEngine(*this, [&](CCryptoCSP& engine, DWORD* signatureLength) {
        return engine.CSPSignData(data, length, signatureLength);
    });
}

char* CImplementCSP::GetSignData() {
    size_t length = 0;
    return GetSignData([](size_t size) { return std::malloc(size); }, &length);
}

char* CImplementCSP::GetSignData(TextMemory allocate, size_t* length) {
    if (m_signDataLength == 0)
        return MovedText(EmptySignDataFailure("GetSignData", m_bSignDataTooLong), allocate, length);
    // Hashed straight from the field; the result is the one copy of the text.
    const std::string_view data(m_signData, m_signDataLength);
    CMallocPtr<char> signature(
        Sign(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size())));
    if (!signature)
        return MovedText(FailText(), allocate, length);
    const std::string_view sig(signature.get());
    char* text = NewJoinedText({kDataTag, CPaddedNumber(data.size(), kLengthDigits), data,
                                CPaddedNumber(sig.size(), kLengthDigits), sig},
                               allocate, length);
    return text != nullptr
               ? text
               : MovedText(ReportFailure("GetSignData", "malloc failed!"), allocate, length);
}

char* CImplementCSP::GetSignature() {
    if (m_signDataLength == 0)
        return EmptySignDataFailure("GetSignature", m_bSignDataTooLong);
    CMallocPtr<char> signature(
        Sign(reinterpret_cast<const BYTE*>(m_signData), static_cast<DWORD>(m_signDataLength)));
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
    CSignFile file;
    if (!file.Open(m_signFile))
        return ReportSystemFailure("GetSignFile", "fopen failed!");
    const int64_t size = file.Size();
    if (size < 0 || size > kMaxFileSize)
        return ReportFailure("GetSignFile", "The file size exceeds system limits!");
    if (size == 0)
        return ReportFailure("Sign", kEmptyData);
    CFilePieces pieces(file, size, static_cast<size_t>(std::min<int64_t>(size, kFilePiece)));
    if (!pieces.Ready())
        return ReportFailure("GetSignFile", "malloc failed!");
    CMallocPtr<char> signature(
        SignWithEngine(*this, [&](CCryptoCSP& engine, DWORD* signatureLength) {
            return engine.CSPSignData(pieces, signatureLength);
        }));
    if (!signature)
        return FailText();
    char* text = SignatureResult(kFileTag, signature.get());
    return text != nullptr ? text : ReportFailure("GetSignFile", "malloc failed!");
}
