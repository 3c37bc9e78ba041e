// The names the browsers know the bridge and the extension by (as in extension/common.json).
#include "bridge/install.h"

namespace quill::bridge {

const char kHostName[] = "quillmark.bridge";
const char kChromiumOrigin[] = "chrome-extension://aheclcmijcpgdmhbpodchgfnahmmolpm/";
const char kGeckoId[] = "quillmark-bridge@quillmark";

}  // namespace quill::bridge
