// The journal of key use: one record for every use of a private key the bridge let through and for
// every one it refused, in the file "journal" of the user's Quillmark folder. A record holds what
// the user needs to see afterwards who used which key for what (time, origin, method, the
// certificate, the SHA-256 of what was signed, the outcome), never the signed content or a PIN.
//
// The file is text, one record a line, its fields separated by tabs and percent-escaped, so that a
// line is one write and a kill can at worst leave one unfinished last line, which readers skip.
// Writers and readers take a lock (the file "journal.lock" beside it), so that processes that
// write at once neither interleave nor lose records. The file is bounded: when it grows past its
// limit, the oldest records go, the newest half of the limit is kept, by a replacement written
// aside and renamed over the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quill::journal {

struct Record {
    std::string time;     // UTC, "2026-12-31T23:59:59.123Z"; filled in by Append when empty
    std::string origin;   // the page's origin
    std::string method;   // the property read or method called
    std::string outcome;  // see the kOutcome... words
    std::string serial;   // the certificate's serial number, hex ("" when none was found)
    std::string subject;  // its subject's common name
    std::string sha256;   // of what was signed (the text or the file), hex; "" when not a signature
    std::string detail;   // a few words more (the file's name, why the prompt failed ...)
};

// The outcomes.
inline constexpr char kOutcomeDone[] = "done";           // allowed, and the operation succeeded
inline constexpr char kOutcomeFailed[] = "failed";       // allowed, and the operation failed
inline constexpr char kOutcomeAllowed[] = "allowed";     // allowed; the operation tells no result
inline constexpr char kOutcomeDeclined[] = "declined";   // the user said no
inline constexpr char kOutcomeRefused[] = "refused";     // refused without asking (see detail)
inline constexpr char kOutcomeNotAsked[] = "not-asked";  // the prompt could not be shown

// The file's size limit by default.
inline constexpr size_t kDefaultLimit = 1u << 20;
// A field is cut to this many bytes (at a character boundary) before it is written.
inline constexpr size_t kFieldLimit = 512;

// The journal file of the Quillmark folder home.
class Journal {
  public:
    explicit Journal(std::string home, size_t limit = kDefaultLimit);

    // Adds one record; false with *error a sentence when it cannot be written.
    bool Append(Record record, std::string* error);
    // Every whole record, oldest first. A missing journal is an empty one.
    bool Read(std::vector<Record>* records, std::string* error);
    // Removes every record.
    bool Clear(std::string* error);

    const std::string& path() const { return path_; }

    // Whether the journal's folder can be used (created where missing, checked as the stores'
    // folder is); false with *error saying why.
    bool Ready(std::string* error) { return Prepare(error); }

  private:
    bool Prepare(std::string* error);
    std::string home_;
    std::string path_;
    std::string lockPath_;
    size_t limit_;
};

// One record as its line (with the line feed), and back: false for a line that is not a whole
// record of this format.
std::string FormatLine(const Record& record);
bool ParseLine(std::string_view line, Record* record);

// The current time in the records' format.
std::string NowUtc();

// The user's Quillmark folder: QUILLMARK_HOME, else the platform's default ("" when none).
std::string DefaultHome();

}  // namespace quill::journal
