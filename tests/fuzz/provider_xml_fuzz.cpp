// The provider XML of getProviderCertList as CCryptoCSP::SetProvider reads it. Whatever passes
// the input checks must parse into a tree no deeper than the nesting limit.
#include <cstdint>
#include <cstdlib>

#include "engine/crypto_csp.h"
#include "fuzz_input.h"
#include "util/xml_input.h"

namespace {

int Depth(const TiXmlNode* node) {
    int deepest = 0;
    for (const TiXmlNode* child = node->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
        int d = Depth(child);
        if (d > deepest)
            deepest = d;
    }
    return deepest + (node->ToElement() != nullptr ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::Text(data, size);
    CCryptoCSP engine;
    engine.SetProvider(text.c_str());

    TiXmlDocument document;
    if (ParseXmlInput(&document, text.c_str()) == nullptr && Depth(&document) > kMaxXmlDepth)
        std::abort();  // the nesting check let a deeper text through
    return 0;
}
