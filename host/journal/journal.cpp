// The journal's records and its file (journal.h).
#include "journal/journal.h"

#include <cstdio>

#include "journal/journal_system.h"

namespace quill::journal {

namespace {

const char kFileName[] = "journal";
const char kLockName[] = "journal.lock";
constexpr size_t kFields = 8;

bool Hex(char c, int* value) {
    if (c >= '0' && c <= '9')
        *value = c - '0';
    else if (c >= 'A' && c <= 'F')
        *value = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
        *value = c - 'a' + 10;
    else
        return false;
    return true;
}

// At most kFieldLimit bytes, never ending inside a UTF-8 sequence.
std::string_view Cut(std::string_view text) {
    if (text.size() <= kFieldLimit)
        return text;
    size_t end = kFieldLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

void Escape(std::string_view text, std::string* out) {
    for (unsigned char c : Cut(text)) {
        if (c == '%' || c < 0x20 || c == 0x7F) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out->append(hex);
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
}

bool Unescape(std::string_view text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        int high, low;
        if (i + 2 >= text.size() || !Hex(text[i + 1], &high) || !Hex(text[i + 2], &low))
            return false;
        out->push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ", digits where digits go.
bool IsTime(const std::string& t) {
    static const char kPattern[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (t.size() != sizeof kPattern - 1)
        return false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (kPattern[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kPattern[i])
            return false;
    }
    return true;
}

std::string* Field(Record& r, size_t i) {
    std::string* fields[kFields] = {&r.time,   &r.origin,  &r.method, &r.outcome,
                                    &r.serial, &r.subject, &r.sha256, &r.detail};
    return fields[i];
}

}  // namespace

std::string FormatLine(const Record& record) {
    Record copy = record;
    std::string line;
    for (size_t i = 0; i < kFields; ++i) {
        if (i > 0)
            line.push_back('\t');
        Escape(*Field(copy, i), &line);
    }
    line.push_back('\n');
    return line;
}

bool ParseLine(std::string_view line, Record* record) {
    Record r;
    size_t i = 0;
    for (;; ++i) {
        size_t tab = line.find('\t');
        if (i >= kFields || !Unescape(line.substr(0, tab), Field(r, i)))
            return false;
        if (tab == std::string_view::npos)
            break;
        line.remove_prefix(tab + 1);
    }
    if (i != kFields - 1 || !IsTime(r.time))
        return false;
    *record = std::move(r);
    return true;
}

std::string NowUtc() {
    return system::NowUtc();
}

std::string DefaultHome() {
    return system::DefaultHome();
}

Journal::Journal(std::string home, size_t limit) : home_(std::move(home)), limit_(limit) {}

bool Journal::Prepare(std::string* error) {
    if (!path_.empty())
        return true;
    if (home_.empty()) {
        *error = "no Quillmark folder (set QUILLMARK_HOME)";
        return false;
    }
    std::string real;
    if (!system::PrepareFolder(home_, &real, error))
        return false;
    path_ = real + system::kSeparator + kFileName;
    lockPath_ = real + system::kSeparator + kLockName;
    return true;
}

bool Journal::Append(Record record, std::string* error) {
    if (!Prepare(error))
        return false;
    if (record.time.empty())
        record.time = NowUtc();
    std::string line = FormatLine(record);
    std::unique_ptr<system::Lock> lock = system::Lock::Take(lockPath_, true, error);
    if (lock == nullptr)
        return false;
    uint64_t size = 0;
    if (!system::Append(path_, line, &size, error))
        return false;
    if (size <= limit_)
        return true;
    // Over the limit: keep the newest whole lines that fit in half of it.
    std::string text;
    if (!system::ReadTail(path_, limit_ / 2 + 1, &text, error))
        return false;
    size_t first = text.size() > limit_ / 2 ? text.find('\n') : std::string::npos;
    if (text.size() > limit_ / 2)
        text.erase(0, first == std::string::npos ? text.size() : first + 1);
    return system::Replace(path_, text, error);
}

bool Journal::Read(std::vector<Record>* records, std::string* error) {
    records->clear();
    if (!Prepare(error))
        return false;
    std::unique_ptr<system::Lock> lock = system::Lock::Take(lockPath_, false, error);
    if (lock == nullptr)
        return false;
    std::string text;
    // Twice the limit: room for a file that another version kept larger.
    if (!system::ReadTail(path_, 2 * limit_, &text, error))
        return false;
    // Only lines ended by a line feed are whole; a writer killed in its write leaves none other
    // than the last.
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        Record r;
        if (ParseLine(std::string_view(text).substr(at, nl - at), &r))
            records->push_back(std::move(r));
    }
    return true;
}

bool Journal::Clear(std::string* error) {
    if (!Prepare(error))
        return false;
    std::unique_ptr<system::Lock> lock = system::Lock::Take(lockPath_, true, error);
    return lock != nullptr && system::Replace(path_, std::string(), error);
}

}  // namespace quill::journal
