// The SM2 facts tests check against: the distinguishing identifier of every SM2 signature the
// plug-in makes or checks, and the SM2 curve.
#pragma once

namespace support {

inline constexpr char kSm2DefaultId[] = "1234567812345678";
inline constexpr char kSm2CurveOid[] = "1.2.156.10197.1.301";

}  // namespace support
