// Fuzz target: the nesting check on page XML against TinyXML itself. Whenever the check lets a
// text through, TinyXML parses the same bytes (on a stack large enough for any tree the size
// limit allows) and the tree it built, whole or up to an error, must be no deeper than the
// limit. ParseXmlInput must then agree: it never hands back a deeper tree.
#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "util/xml_input.h"

namespace {

void* Check(void* context) {
    const std::string& text = *static_cast<const std::string*>(context);
    if (XmlInputRefusal(text.c_str()) == nullptr) {
        TiXmlDocument raw;
        raw.Parse(text.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
        if (XmlTreeDepth(&raw) > kMaxXmlDepth)
            std::abort();  // the check let a deeper text through
    }
    TiXmlDocument checked;
    if (ParseXmlInput(&checked, text.c_str()) == nullptr && XmlTreeDepth(&checked) > kMaxXmlDepth)
        std::abort();
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz::Text(data, size);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kXmlParseStackBytes);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, Check, &text) != 0)
        std::abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return 0;
}
