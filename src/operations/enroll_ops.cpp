// Enrollment: CreateX509ReqData stores the parameters in the enrollment record and builds the
// request; ImportCertData hands the issued certificate to the CSP of the last request.
#include <memory>

#include "enroll/enroll_csp.h"
#include "operations/implement_csp.h"
#include "report/error_report.h"
#include "report/result_text.h"
#include "util/encodings.h"

namespace {

struct CBstrDeleter {
    void operator()(WCHAR* s) const { SysFreeString(s); }
};
using CBstrPtr = std::unique_ptr<WCHAR, CBstrDeleter>;

}  // namespace

char* CImplementCSP::CreateX509ReqData(const char* cspName, const char* containerName, int keySpec,
                                       int keyType, const char* subject) {
    CBstrPtr csp(utf8ToBstr(cspName));
    CBstrPtr container(utf8ToBstr(containerName));
    CBstrPtr subjectText(utf8ToBstr(subject));
    // Stored whatever the request does: the import uses them.
    m_requestParams.SetCSPName(csp.get());
    m_requestParams.SetContainerName(container.get());
    m_requestParams.SetKeySpec(keySpec);
    m_requestParams.SetKeyType(keyType);
    CWideText request = m_requestParams.CreateRequest(subjectText.get());
    if (!request || request.get()[0] == 0)
        return FailText();
    char* text = wideToUtf8(request.get());
    return text != nullptr ? text : ReportFailure("CreateX509ReqData", "malloc failed!");
}

char* CImplementCSP::ImportCertData(const char* certificate) {
    CWideText wide = NewWideText(certificate != nullptr ? certificate : "");
    return NewText(m_requestParams.ImportCert(wide.get()) ? "A:0000" : kFailText);
}
