// Fuzz target: the names a request gives for the object's properties and methods, as the bridge
// reads them: the input is the JSON text of the "name" member, escapes and all. A name found in
// the table must be the table's spelling byte for byte: nothing after it (a zero byte
// included), no other case, nothing cut.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/json.h"
#include "plugin/object_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string member(reinterpret_cast<const char*>(data), size);
    quill::bridge::json::Value request;
    std::string error;
    if (!quill::bridge::json::Parse("{\"op\":\"invoke\",\"name\":" + member + "}", &request,
                                    &error))
        return 0;
    const quill::bridge::json::Value* name = request.Find("name");
    if (name == nullptr || !name->isString())
        return 0;
    const std::string& text = name->str();
    const quill::names::ObjectName* row = quill::names::FindObjectName(text);
    if (row != nullptr && (text != row->name || text.find('\0') != std::string::npos))
        std::abort();  // found by a name that is not the row's
    return 0;
}
