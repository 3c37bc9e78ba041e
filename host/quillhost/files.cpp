// Whole-file reads and writes, the same on every system once the file is open (OpenFile is
// per system).
#include <memory>

#include "quillhost/system.h"

namespace quill::host {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* bytes) {
    File f(OpenFile(path, "rb"));
    if (!f)
        return false;
    bytes->clear();
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0)
        bytes->append(buffer, n);
    return std::ferror(f.get()) == 0;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
    File f(OpenFile(path, "wb"));
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    return std::fclose(f.release()) == 0 && ok;
}

}  // namespace quill::host
