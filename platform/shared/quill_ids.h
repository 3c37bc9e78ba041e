// Numbers that the plug-in and the POSIX layer both write: the layer answers them, the plug-in asks
// for them, so each has one definition. Plain integer types only, so that the header fits the
// Windows SDK's headers and the layer's alike.
#pragma once

namespace quill::ids {

// ALG_IDs of the SM2 provider: SM3 hashes, and SM2 key pairs for the exchange and signature slots.
inline constexpr unsigned int kAlgSm3 = 0x800F;
inline constexpr unsigned int kAlgSm2KeyExchange = 0xBE00;
inline constexpr unsigned int kAlgSm2Signature = 0x3E00;

// The SM2 curve: its OID, and as id-ecPublicKey's parameters carry it (OBJECT IDENTIFIER, DER).
inline constexpr char kSm2CurveOid[] = "1.2.156.10197.1.301";
inline constexpr unsigned char kSm2CurveParameters[] = {0x06, 0x08, 0x2A, 0x81, 0x1C,
                                                        0xCF, 0x55, 0x01, 0x82, 0x2D};

// An SM2 signature as the provider gives it (r then s, 32 bytes each), and the longest DER
// SEQUENCE of the two INTEGERs that signature texts and signed messages carry (33 bytes each).
inline constexpr unsigned int kSm2RawSignatureSize = 64;
inline constexpr unsigned int kSm2DerSignatureMax = 72;

// Vendor parameters of the USB-key providers (CryptGetProvParam / CryptSetProvParam).
inline constexpr unsigned int kPpKeyCount = 201;            // get: the number of keys, a DWORD
inline constexpr unsigned int kPpKeySerial = 202;           // get, key number: the token's serial
inline constexpr unsigned int kPpCertCount = 203;           // get, key number: its certificates
inline constexpr unsigned int kPpChangePin = 204;           // set, key number: change the user PIN
inline constexpr unsigned int kPpSerialByCertSerial = 205;  // get: the token holding a cert

}  // namespace quill::ids
