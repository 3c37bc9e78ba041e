// FormatMessageW from the system's message table: a description, in Windows' words and style, for
// each error code this layer and the plug-in can set. Unknown codes have no description.
#include <windows.h>

#include <cstring>

#include "entry_point.h"

using namespace quill::posix;

namespace {

// Turns a numeric error code into wide-character text by looking it up in a fixed table of narrow
// strings. FormatMessageW checks its arguments first, then the language through IsServedLanguage,
// and only then asks Describe for the text. The text is measured, shortened if the flags ask for
// it, and widened into either the caller's buffer or a new LocalAlloc block. Nothing here changes
// after start-up: the table is constant, so lookups need no lock. Each failing path reports an
// error code and yields 0, while success yields the number of characters written.
struct Message {
    // Plain Win32 errors are stored as their bare number and the other families as the full 32-bit
    // HRESULT. HRESULT constants are signed, which is why their entries are cast to DWORD before
    // being stored and compared. An entry keyed 0x8007xxxx could never match, because Describe
    // reduces such a code to its low half before it searches.
    DWORD code;
    // A string literal, so it lives as long as the program and nobody frees it. Keep new texts to
    // plain ASCII, since FormatMessageW widens them one byte at a time.
    const char* text;
};

// Each text ends with the line break of Windows' message tables.
const Message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY,
     "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format.\r\n"},
    {ERROR_INVALID_ACCESS, "The access code is invalid.\r\n"},
    {ERROR_INVALID_DATA, "The data is invalid.\r\n"},
    {ERROR_OUTOFMEMORY,
     "Not enough memory resources are available to complete this operation.\r\n"},
    {ERROR_NOT_READY, "The device is not ready.\r\n"},
    {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect.\r\n"},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device.\r\n"},
    {ERROR_READ_FAULT, "The system cannot read from the specified device.\r\n"},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_HANDLE_EOF, "Reached the end of the file.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, "The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system.\r\n"},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found.\r\n"},
    {ERROR_BUSY, "The requested resource is in use.\r\n"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {ERROR_MORE_DATA, "More data is available.\r\n"},
    {WAIT_TIMEOUT, "The wait operation timed out.\r\n"},
    {ERROR_NO_MORE_ITEMS, "No more data is available.\r\n"},
    {ERROR_ABANDONED_WAIT_0, "The wait was abandoned by the owner of the object.\r\n"},
    {ERROR_NOACCESS, "Invalid access to memory location.\r\n"},
    {ERROR_INVALID_FLAGS, "Invalid flags.\r\n"},
    {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist.\r\n"},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error.\r\n"},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected.\r\n"},
    {ERROR_NOT_FOUND, "Element not found.\r\n"},
    {ERROR_CANCELLED, "The operation was canceled by the user.\r\n"},
    {ERROR_INTERNAL_ERROR, "An internal error occurred.\r\n"},
    {ERROR_NO_SYSTEM_RESOURCES,
     "Insufficient system resources exist to complete the requested service.\r\n"},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired.\r\n"},
    {ERROR_INVALID_USER_BUFFER,
     "The supplied user buffer is not valid for the requested operation.\r\n"},
    {ERROR_RESOURCE_LANG_NOT_FOUND,
     "The specified resource language ID cannot be found in the image file.\r\n"},

    {static_cast<DWORD>(E_NOTIMPL), "Not implemented\r\n"},
    {static_cast<DWORD>(E_POINTER), "Invalid pointer\r\n"},
    {static_cast<DWORD>(E_ABORT), "Operation aborted\r\n"},
    {static_cast<DWORD>(E_FAIL), "Unspecified error\r\n"},
    {static_cast<DWORD>(E_UNEXPECTED), "Catastrophic failure\r\n"},

    {static_cast<DWORD>(NTE_BAD_UID), "Bad UID.\r\n"},
    {static_cast<DWORD>(NTE_BAD_HASH), "Bad Hash.\r\n"},
    {static_cast<DWORD>(NTE_BAD_KEY), "Bad Key.\r\n"},
    {static_cast<DWORD>(NTE_BAD_LEN), "Bad Length.\r\n"},
    {static_cast<DWORD>(NTE_BAD_DATA), "Bad Data.\r\n"},
    {static_cast<DWORD>(NTE_BAD_SIGNATURE), "Invalid Signature.\r\n"},
    {static_cast<DWORD>(NTE_BAD_VER), "Bad Version of provider.\r\n"},
    {static_cast<DWORD>(NTE_BAD_ALGID), "Invalid algorithm specified.\r\n"},
    {static_cast<DWORD>(NTE_BAD_FLAGS), "Invalid flags specified.\r\n"},
    {static_cast<DWORD>(NTE_BAD_TYPE), "Invalid type specified.\r\n"},
    {static_cast<DWORD>(NTE_BAD_KEY_STATE), "Key not valid for use in specified state.\r\n"},
    {static_cast<DWORD>(NTE_BAD_HASH_STATE), "Hash not valid for use in specified state.\r\n"},
    {static_cast<DWORD>(NTE_NO_KEY), "Key does not exist.\r\n"},
    {static_cast<DWORD>(NTE_NO_MEMORY), "Insufficient memory available for the operation.\r\n"},
    {static_cast<DWORD>(NTE_EXISTS), "Object already exists.\r\n"},
    {static_cast<DWORD>(NTE_PERM), "Access denied.\r\n"},
    {static_cast<DWORD>(NTE_NOT_FOUND), "Object was not found.\r\n"},
    {static_cast<DWORD>(NTE_DOUBLE_ENCRYPT), "Data already encrypted.\r\n"},
    {static_cast<DWORD>(NTE_BAD_PROVIDER), "Invalid provider specified.\r\n"},
    {static_cast<DWORD>(NTE_BAD_PROV_TYPE), "Invalid provider type specified.\r\n"},
    {static_cast<DWORD>(NTE_BAD_PUBLIC_KEY), "Provider's public key is invalid.\r\n"},
    {static_cast<DWORD>(NTE_BAD_KEYSET), "Keyset does not exist\r\n"},
    {static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF), "Provider type not defined.\r\n"},
    {static_cast<DWORD>(NTE_PROV_TYPE_ENTRY_BAD), "Provider type as registered is invalid.\r\n"},
    {static_cast<DWORD>(NTE_KEYSET_NOT_DEF), "The keyset is not defined.\r\n"},
    {static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD), "Keyset as registered is invalid.\r\n"},
    {static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH),
     "Provider type does not match registered value.\r\n"},
    {static_cast<DWORD>(NTE_SIGNATURE_FILE_BAD), "The digital signature file is corrupt.\r\n"},
    {static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL), "Provider DLL failed to initialize correctly.\r\n"},
    {static_cast<DWORD>(NTE_PROV_DLL_NOT_FOUND), "Provider DLL could not be found.\r\n"},
    {static_cast<DWORD>(NTE_BAD_KEYSET_PARAM), "The Keyset parameter is invalid.\r\n"},
    {static_cast<DWORD>(NTE_FAIL), "An internal error occurred.\r\n"},
    {static_cast<DWORD>(NTE_SYS_ERR), "A base error occurred.\r\n"},
    {static_cast<DWORD>(NTE_SILENT_CONTEXT),
     "Provider could not perform the action since the context was acquired as silent.\r\n"},
    {static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL),
     "The security token does not have storage space available for an additional "
     "container.\r\n"},
    {static_cast<DWORD>(NTE_TEMPORARY_PROFILE),
     "The profile for the user is a temporary profile.\r\n"},
    {static_cast<DWORD>(NTE_FIXEDPARAMETER),
     "The key parameters could not be set because the CSP uses fixed parameters.\r\n"},
    {static_cast<DWORD>(NTE_INVALID_HANDLE), "The supplied handle is invalid.\r\n"},
    {static_cast<DWORD>(NTE_INVALID_PARAMETER), "The parameter is incorrect.\r\n"},
    {static_cast<DWORD>(NTE_BUFFER_TOO_SMALL),
     "The buffer supplied to a function was too small.\r\n"},
    {static_cast<DWORD>(NTE_NOT_SUPPORTED), "The requested operation is not supported.\r\n"},
    // The smart-card errors of USB-key providers.
    {static_cast<DWORD>(SCARD_E_TIMEOUT), "The user-specified timeout value has expired.\r\n"},
    {static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE),
     "This smart card does not support the requested feature.\r\n"},
    {static_cast<DWORD>(SCARD_E_NO_SMARTCARD),
     "The operation requires a Smart Card, but no Smart Card is currently in the device.\r\n"},
    {static_cast<DWORD>(SCARD_E_INVALID_CHV), "The supplied PIN is incorrect.\r\n"},
    {static_cast<DWORD>(SCARD_W_REMOVED_CARD),
     "The smart card has been removed, so that further communication is not possible.\r\n"},
    {static_cast<DWORD>(SCARD_W_WRONG_CHV),
     "The card cannot be accessed because the wrong PIN was presented.\r\n"},
    {static_cast<DWORD>(SCARD_W_CHV_BLOCKED),
     "The card cannot be accessed because the maximum number of PIN entry attempts has been "
     "reached.\r\n"},
    {static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER), "The action was cancelled by the user.\r\n"},
    {static_cast<DWORD>(NTE_NO_MORE_ITEMS), "No more data is available.\r\n"},
    {static_cast<DWORD>(NTE_BUFFERS_OVERLAP), "The supplied buffers overlap incorrectly.\r\n"},
    {static_cast<DWORD>(NTE_DECRYPTION_FAILURE), "The specified data could not be decrypted.\r\n"},
    {static_cast<DWORD>(NTE_INTERNAL_ERROR), "An internal consistency check failed.\r\n"},
    {static_cast<DWORD>(NTE_UI_REQUIRED), "This operation requires input from the user.\r\n"},
    {static_cast<DWORD>(NTE_HMAC_NOT_SUPPORTED),
     "The cryptographic provider does not support HMAC.\r\n"},
    {static_cast<DWORD>(NTE_DEVICE_NOT_READY),
     "The device that is required by this cryptographic provider is not ready for use.\r\n"},
    {static_cast<DWORD>(NTE_AUTHENTICATION_IGNORED),
     "The dictionary attack mitigation is triggered and the provided authorization was ignored "
     "by the provider.\r\n"},
    {static_cast<DWORD>(NTE_VALIDATION_FAILED),
     "The validation of the provided data failed the integrity or signature validation.\r\n"},
    {static_cast<DWORD>(NTE_INCORRECT_PASSWORD), "Incorrect password.\r\n"},
    {static_cast<DWORD>(NTE_ENCRYPTION_FAILURE), "Encryption failed.\r\n"},
    {static_cast<DWORD>(NTE_DEVICE_NOT_FOUND),
     "The device that is required by this cryptographic provider is not found on this "
     "platform.\r\n"},

    {static_cast<DWORD>(CRYPT_E_MSG_ERROR),
     "An error occurred while performing an operation on a cryptographic message.\r\n"},
    {static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO), "Unknown cryptographic algorithm.\r\n"},
    {static_cast<DWORD>(CRYPT_E_OID_FORMAT), "The object identifier is poorly formatted.\r\n"},
    {static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE), "Invalid cryptographic message type.\r\n"},
    {static_cast<DWORD>(CRYPT_E_UNEXPECTED_ENCODING),
     "Unexpected cryptographic message encoding.\r\n"},
    {static_cast<DWORD>(CRYPT_E_AUTH_ATTR_MISSING),
     "The cryptographic message does not contain an expected authenticated attribute.\r\n"},
    {static_cast<DWORD>(CRYPT_E_HASH_VALUE), "The hash value is not correct.\r\n"},
    {static_cast<DWORD>(CRYPT_E_INVALID_INDEX), "The index value is not valid.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ALREADY_DECRYPTED),
     "The content of the cryptographic message has already been decrypted.\r\n"},
    {static_cast<DWORD>(CRYPT_E_NOT_DECRYPTED),
     "The content of the cryptographic message has not been decrypted yet.\r\n"},
    {static_cast<DWORD>(CRYPT_E_RECIPIENT_NOT_FOUND),
     "The enveloped-data message does not contain the specified recipient.\r\n"},
    {static_cast<DWORD>(CRYPT_E_CONTROL_TYPE), "Invalid control type.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ISSUER_SERIALNUMBER), "Invalid issuer and/or serial number.\r\n"},
    {static_cast<DWORD>(CRYPT_E_SIGNER_NOT_FOUND), "Cannot find the original signer.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ATTRIBUTES_MISSING),
     "The cryptographic message does not contain all of the requested attributes.\r\n"},
    {static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY),
     "The streamed cryptographic message is not ready to return data.\r\n"},
    {static_cast<DWORD>(CRYPT_E_STREAM_INSUFFICIENT_DATA),
     "The streamed cryptographic message requires more data to complete the decode "
     "operation.\r\n"},
    {static_cast<DWORD>(CRYPT_E_BAD_LEN),
     "The length specified for the output data was insufficient.\r\n"},
    {static_cast<DWORD>(CRYPT_E_BAD_ENCODE),
     "An error occurred during encode or decode operation.\r\n"},
    {static_cast<DWORD>(CRYPT_E_FILE_ERROR),
     "An error occurred while reading or writing to a file.\r\n"},
    {static_cast<DWORD>(CRYPT_E_NOT_FOUND), "Cannot find object or property.\r\n"},
    {static_cast<DWORD>(CRYPT_E_EXISTS), "The object or property already exists.\r\n"},
    {static_cast<DWORD>(CRYPT_E_NO_PROVIDER),
     "No provider was specified for the store or object.\r\n"},
    {static_cast<DWORD>(CRYPT_E_SELF_SIGNED), "The specified certificate is self signed.\r\n"},
    {static_cast<DWORD>(CRYPT_E_DELETED_PREV),
     "The previous certificate or CRL context was deleted.\r\n"},
    {static_cast<DWORD>(CRYPT_E_NO_MATCH), "Cannot find the requested object.\r\n"},
    {static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE), "Unexpected cryptographic message type.\r\n"},
    {static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY),
     "The certificate does not have a property that references a private key.\r\n"},
    {static_cast<DWORD>(CRYPT_E_NO_DECRYPT_CERT),
     "Cannot find the certificate and private key for decryption.\r\n"},
    {static_cast<DWORD>(CRYPT_E_BAD_MSG),
     "Not a cryptographic message or the cryptographic message is not formatted correctly.\r\n"},
    {static_cast<DWORD>(CRYPT_E_NO_SIGNER),
     "The signed cryptographic message does not have a signer for the specified signer "
     "index.\r\n"},
    {static_cast<DWORD>(CRYPT_E_PENDING_CLOSE),
     "Final closure is pending until additional frees or closes.\r\n"},
    {static_cast<DWORD>(CRYPT_E_REVOKED), "The certificate is revoked.\r\n"},
    {static_cast<DWORD>(CRYPT_E_NO_REVOCATION_DLL),
     "No Dll or exported function was found to verify revocation.\r\n"},
    {static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK),
     "The revocation function was unable to check revocation for the certificate.\r\n"},
    {static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE),
     "The revocation function was unable to check revocation because the revocation server was "
     "offline.\r\n"},
    {static_cast<DWORD>(CRYPT_E_NOT_IN_REVOCATION_DATABASE),
     "The certificate is not in the revocation server's database.\r\n"},
    {static_cast<DWORD>(CRYPT_E_INVALID_NUMERIC_STRING),
     "The string contains a non-numeric character.\r\n"},
    {static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING),
     "The string contains a non-printable character.\r\n"},
    {static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING),
     "The string contains a character not in the 7 bit ASCII character set.\r\n"},
    {static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING),
     "The string contains an invalid X500 name attribute key, oid, value or delimiter.\r\n"},
    {static_cast<DWORD>(CRYPT_E_NOT_CHAR_STRING),
     "The dwValueType for the CERT_NAME_VALUE is not one of the character strings.\r\n"},
    {static_cast<DWORD>(CRYPT_E_FILERESIZED),
     "The Put operation cannot continue. The file needs to be resized.\r\n"},
    {static_cast<DWORD>(CRYPT_E_SECURITY_SETTINGS),
     "The cryptographic operation failed due to a local security option setting.\r\n"},
    {static_cast<DWORD>(CRYPT_E_NO_VERIFY_USAGE_DLL),
     "No DLL or exported function was found to verify subject usage.\r\n"},
    {static_cast<DWORD>(CRYPT_E_NO_VERIFY_USAGE_CHECK),
     "The called function was unable to do a usage check on the subject.\r\n"},
    {static_cast<DWORD>(CRYPT_E_VERIFY_USAGE_OFFLINE),
     "Since the server was offline, the called function was unable to complete the usage "
     "check.\r\n"},
    {static_cast<DWORD>(CRYPT_E_NOT_IN_CTL),
     "The subject was not found in a Certificate Trust List (CTL).\r\n"},
    {static_cast<DWORD>(CRYPT_E_NO_TRUSTED_SIGNER),
     "None of the signers of the cryptographic message or certificate trust list is "
     "trusted.\r\n"},
    {static_cast<DWORD>(CRYPT_E_MISSING_PUBKEY_PARA),
     "The public key's algorithm parameters are missing.\r\n"},
    {static_cast<DWORD>(CRYPT_E_OSS_ERROR), "OSS Certificate encode/decode error code base.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_ERROR), "ASN1 Certificate encode/decode error code base.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_INTERNAL), "ASN1 internal encode or decode error.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_EOD), "ASN1 unexpected end of data.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT), "ASN1 corrupted data.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_LARGE), "ASN1 value too large.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_CONSTRAINT), "ASN1 constraint violated.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_MEMORY), "ASN1 out of memory.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_OVERFLOW), "ASN1 buffer overflow.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_BADPDU), "ASN1 function not supported for this PDU.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_BADARGS), "ASN1 bad arguments to function call.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_BADREAL), "ASN1 bad real value.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_BADTAG), "ASN1 bad tag value met.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_CHOICE), "ASN1 bad choice value.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_RULE), "ASN1 bad encoding rule.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_UTF8), "ASN1 bad unicode (UTF8).\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_PDU_TYPE), "ASN1 bad PDU type.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_NYI), "ASN1 not yet implemented.\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_EXTENDED), "ASN1 skipped unknown extension(s).\r\n"},
    {static_cast<DWORD>(CRYPT_E_ASN1_NOEOD), "ASN1 end of data expected\r\n"},

    {static_cast<DWORD>(TRUST_E_CERT_SIGNATURE),
     "The signature of the certificate cannot be verified.\r\n"},
    {static_cast<DWORD>(CERT_E_EXPIRED),
     "A required certificate is not within its validity period when verifying against the "
     "current system clock or the timestamp in the signed file.\r\n"},
    {static_cast<DWORD>(CERT_E_UNTRUSTEDROOT),
     "A certificate chain processed, but terminated in a root certificate which is not trusted "
     "by the trust provider.\r\n"},
    {static_cast<DWORD>(CERT_E_CHAINING),
     "A certificate chain could not be built to a trusted root authority.\r\n"},
};

// Finds the text for a code, first reducing a wrapped Win32 error to its bare number. For example
// 0x80070005 has the high half 0x8007, so it becomes 5 and finds the ERROR_ACCESS_DENIED entry;
// 0x80070057 becomes 0x57, which is 87, and finds ERROR_INVALID_PARAMETER. A code such as E_FAIL,
// 0x80004005, has another high half and is compared whole. The result points into the table, so
// callers must neither change nor free it.
const char* Describe(DWORD code) {
    // A Win32 error wrapped in an HRESULT (0x8007xxxx) reads as the error itself.
    if ((code & 0xFFFF0000u) == 0x80070000u)
        code &= 0xFFFFu;
    // A linear scan, so the table needs no sorted order and entries can be added in whichever
    // group suits them. If two entries had the same code, the earlier one would win and the later
    // one would never be seen.
    for (const Message& m : kMessages) {
        if (m.code == code)
            return m.text;
    }
    // Null is the only sign of an unknown code. Callers have to test for it before measuring the
    // text, because strlen on a null pointer is undefined.
    return nullptr;
}

// The table is in English; neutral and English language requests are served.
bool IsServedLanguage(DWORD languageId) {
    // The low 10 bits of a language identifier hold the primary language and the bits above them
    // the regional variant, so the mask makes all variants of a language equal. For example 0x0409
    // and 0x0809 both reduce to 0x009 and are served, 0x0400 reduces to 0 and counts as neutral,
    // and 0x0407 reduces to 0x007 and is refused.
    const DWORD primary = languageId & 0x3FF;
    return primary == LANG_NEUTRAL || primary == 0x09;
}

}  // namespace

// Writes the description of dwMessageId as a zero-terminated wide string and returns its length
// without the terminator. What lpBuffer means depends on the flags: normally it is the destination
// itself, with room for nSize characters, but with FORMAT_MESSAGE_ALLOCATE_BUFFER it is really the
// address of an LPWSTR that receives a new block. The caller owns that block and releases it with
// LocalFree. The checks run in a fixed order, so when several arguments are bad the first failing
// check decides which error code is reported.
extern "C" DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                       DWORD dwLanguageId, LPWSTR lpBuffer, DWORD nSize,
                                       va_list* Arguments) {
    const Call call =
        Called(__func__, dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize, Arguments);
    // The body's return type is spelled out because its return statements mix FailWith results
    // with a cast length; naming DWORD makes each of them convert to one type. The 0 passed beside
    // the body is the same value the failing paths below return.
    return Guard(Channel::kText, call, 0, [&]() -> DWORD {
        (void)lpSource;   // no module carries a message table of its own here
        (void)Arguments;  // the system's descriptions have no inserts
        // Read once, because the flag matters in three places: clearing the caller's pointer,
        // choosing the destination, and publishing the new block at the end.
        const bool allocate = (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
        // This must come before the allocate case, which writes through lpBuffer. Null is refused
        // in both modes, since each of them needs somewhere to store its result.
        if (lpBuffer == nullptr)
            return FailWith(ERROR_INVALID_PARAMETER, 0u);
        // Clears the caller's pointer before the remaining checks, so whichever of them fails, the
        // caller finds null there and not an old or uninitialised address that it might pass to
        // LocalFree. A new early return that is placed above this line would lose that guarantee.
        if (allocate)
            *reinterpret_cast<LPWSTR*>(lpBuffer) = nullptr;
        // The system table is the only source served, so its flag has to be present. A request to
        // format a string supplied by the caller is refused even when the system flag is set too.
        // A request for a module's table alone fails here because the system flag is missing;
        // combined with the system flag it passes, and the lookup goes to the system table only.
        if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
            (dwFlags & FORMAT_MESSAGE_FROM_STRING) != 0) {
            return FailWith(ERROR_INVALID_PARAMETER, 0u);
        }
        // Tested before the code is looked up, so an unserved language reports
        // ERROR_RESOURCE_LANG_NOT_FOUND even when the message code is unknown as well.
        if (!IsServedLanguage(dwLanguageId))
            return FailWith(ERROR_RESOURCE_LANG_NOT_FOUND, 0u);

        // The code is used exactly as the caller passed it; Describe does the unwrapping of
        // HRESULTs. A caller may therefore pass either a GetLastError value or an HRESULT and get
        // the same text for the same Win32 error.
        const char* text = Describe(dwMessageId);
        // An unknown code is a failure of this call, not an empty message. The caller sees 0 and
        // ERROR_MR_MID_NOT_FOUND, and can fall back to printing the number.
        if (text == nullptr)
            return FailWith(ERROR_MR_MID_NOT_FOUND, 0u);
        // Counts characters without the terminator. Because the texts are ASCII, the byte count is
        // also the number of WCHARs to write. "Access is denied." with its line break gives 19.
        size_t length = std::strlen(text);
        // The largest width ignores the table's line breaks, which only end each text here.
        if ((dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == FORMAT_MESSAGE_MAX_WIDTH_MASK) {
            // Shortens the count only; the table's text stays untouched. Both characters of the
            // final line break go, so "Access is denied." drops from 19 to 17. The test for a
            // length above 0 comes first, so that the index length - 1 cannot wrap around. This
            // has to happen before the size checks below, because a buffer of 18 characters is
            // enough for the shortened text but not for the full one.
            while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n'))
                --length;
        }

        // From here on the copy goes through this pointer, so both modes share one loop. In
        // allocate mode lpBuffer is not a text buffer, and the pointer is replaced before anything
        // is written.
        LPWSTR out = lpBuffer;
        if (allocate) {
            // With allocation, nSize is a minimum size in characters and not a limit, so the
            // larger of the two wins. A text of 19 characters needs 20 with its terminator: an
            // nSize of 0 gives a block of 20, and an nSize of 256 gives a block of 256. The extra
            // 1 keeps room for the terminator written below.
            const size_t count = length + 1 > nSize ? length + 1 : nSize;
            // The block comes from LocalAlloc so that the caller's LocalFree matches it.
            // LocalAlloc takes bytes, hence the multiplication by the character size. The contents
            // are not cleared, which is fine because the text and its terminator are written
            // explicitly.
            out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, count * sizeof(WCHAR)));
            // The caller's pointer was cleared earlier and is not set until the copy is done, so
            // it still holds null on this return.
            if (out == nullptr)
                return FailWith(ERROR_NOT_ENOUGH_MEMORY, 0u);
        } else if (length + 1 > nSize) {
            // The caller's buffer must hold the text and its terminator: 19 characters fail with
            // an nSize of 19 and fit with 20. The text is never cut short; a buffer that is too
            // small is left untouched. An nSize of 0 fails for every text, as the terminator alone
            // needs one place.
            return FailWith(ERROR_INSUFFICIENT_BUFFER, 0u);
        }
        // Each byte becomes one WCHAR with no decoding. That is right only while the table holds
        // ASCII: a character that takes two bytes in UTF-8 would come out as two wrong ones.
        for (size_t i = 0; i < length; ++i)
            out[i] = static_cast<WCHAR>(text[i]);  // ASCII texts
        // The terminator is not part of the count, so it lands at index length, the last place the
        // size checks above made room for.
        out[length] = L'\0';
        // Hands over the finished block as the last step, after the text is complete. No return
        // between the allocation and this line leaves a block behind, and one added there would
        // have to free it first.
        if (allocate)
            *reinterpret_cast<LPWSTR*>(lpBuffer) = out;
        // The count excludes the terminator and reflects any line break removed above. No text in
        // the table is empty, so 0 from this function means failure.
        return static_cast<DWORD>(length);
    });
}
