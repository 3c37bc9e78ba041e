// The default bodies of CImplement, seen through a bare implementation that overrides nothing.
#include "operations/implement.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "report/error_report.h"
#include "report/result_text.h"

namespace {

// Adds no member, so it compiles only while CImplement leaves no function pure virtual: a slot
// added to the interface without a default body stops the build here.
class Bare : public CImplement {};

// Takes over a text that must come from the malloc family, since it is released with free. A null
// pointer fails the running test but is then read as "", so the caller still gets a string to
// compare.
std::string Take(char* text) {
    EXPECT_NE(text, nullptr);
    std::string copy = text != nullptr ? text : "";
    std::free(text);
    return copy;
}

// The report text is handed over to the caller, so it is freed through Take like a result text;
// reading it does not clear the report.
std::string LastErrorText() {
    return Take(GetLastErrorText());
}

// GoogleTest builds a new fixture for each test, so every case starts with a new Bare. The cases
// call through the CImplement reference, as a user of the interface would.
class ImplementDefaults : public ::testing::Test {
  protected:
    // Plants a known report before each case. The last error outlives a test, so without this line
    // a check that nothing was reported would see whatever the case before it left.
    void SetUp() override { ReportError("earlier failure", nullptr); }
    Bare bare;
    // Binds to the member above it; members are initialised in the order they are declared.
    CImplement& ops = bare;
};

// A failing default gives "E:1000" and names itself in the report: GetSignData leaves
// "GetSignData, Not Implement". A slot whose body carries another slot's name is caught here.
TEST_F(ImplementDefaults, NotImplementedSlotsFailUnderTheirOwnName) {
    const struct {
        const char* name;
        // The lambdas supply the arguments, so slots with none and slots with up to five
        // parameters fit one signature.
        std::function<char*(CImplement&)> call;
    } slots[] = {
        {"GetHashAlgorithm", [](CImplement& o) { return o.GetHashAlgorithm(); }},
        {"GetSignData", [](CImplement& o) { return o.GetSignData(); }},
        {"GetSignature", [](CImplement& o) { return o.GetSignature(); }},
        {"PKCS7Data", [](CImplement& o) { return o.PKCS7Data(); }},
        {"GetSignFile", [](CImplement& o) { return o.GetSignFile(); }},
        {"GetEncryptCN", [](CImplement& o) { return o.GetEncryptCN(); }},
        {"Encrypt", [](CImplement& o) { return o.Encrypt(); }},
        {"EncryptFile", [](CImplement& o) { return o.EncryptFile(); }},
        {"GetDecryptCN", [](CImplement& o) { return o.GetDecryptCN(); }},
        {"Decrypt", [](CImplement& o) { return o.Decrypt(); }},
        {"DecryptFile", [](CImplement& o) { return o.DecryptFile(); }},
        {"GetIssuerCN", [](CImplement& o) { return o.GetIssuerCN(); }},
        {"VerifyPKCS7", [](CImplement& o) { return o.VerifyPKCS7("MIIB"); }},
        {"VerifySignature", [](CImplement& o) { return o.VerifySignature("a", "b", "c"); }},
        {"getProviderName", [](CImplement& o) { return o.getProviderName(); }},
        {"getCertInfo", [](CImplement& o) { return o.getCertInfo(); }},
        {"getCertList", [](CImplement& o) { return o.getCertList(); }},
        {"SignCert", [](CImplement& o) { return o.SignCert(); }},
        {"getProviderCertList", [](CImplement& o) { return o.getProviderCertList("<x/>"); }},
        {"CreateX509ReqData",
         [](CImplement& o) { return o.CreateX509ReqData("csp", "box", 1, 2, "CN=a"); }},
        {"ImportCertData", [](CImplement& o) { return o.ImportCertData("MIIC"); }},
    };
    for (const auto& slot : slots) {
        // The call comes before the report is read. A slot that reported nothing would still show
        // the text of the row before it, whose name differs, and fail the next check.
        EXPECT_EQ(Take(slot.call(ops)), "E:1000") << slot.name;
        EXPECT_EQ(LastErrorText(), std::string(slot.name) + ", Not Implement");
    }
}

// These two getters answer with their own qualified name instead of "E:1000" and must leave the
// planted report as it was.
TEST_F(ImplementDefaults, MarkerGettersReportNothing) {
    EXPECT_EQ(Take(ops.GetCN()), "CImplement::GetCN");
    EXPECT_EQ(Take(ops.SM2Store()), "CImplement::SM2Store");
    EXPECT_EQ(LastErrorText(), "earlier failure");
}

// The last error is sticky: a later call that succeeds does not reset it, so the report tells of
// the latest failure, not of the latest call.
TEST_F(ImplementDefaults, SuccessAfterFailureKeepsTheFailure) {
    EXPECT_EQ(Take(ops.GetSignature()), "E:1000");
    EXPECT_EQ(Take(ops.GetCN()), "CImplement::GetCN");
    EXPECT_EQ(LastErrorText(), "GetSignature, Not Implement");
}

// The setters accept their values, a null pointer among them, without storing or reporting
// anything that the two marker getters or the last error could show.
TEST_F(ImplementDefaults, SettersHaveNoObservableEffect) {
    ops.SetCN("0102");
    ops.SetSM2Store("ORVEN");
    ops.SetHashAlgorithm("sha256");
    ops.SetSignData("data");
    ops.SetSignFile("/tmp/file");
    ops.SetEncryptCN("anything at all");
    ops.SetDecryptCN(nullptr);
    ops.SetIssuerCN("0a0b");
    EXPECT_EQ(Take(ops.GetCN()), "CImplement::GetCN");
    EXPECT_EQ(Take(ops.SM2Store()), "CImplement::SM2Store");
    EXPECT_EQ(LastErrorText(), "earlier failure");
}

TEST_F(ImplementDefaults, EachSetterLeavesItsGetterAtTheDefault) {
    const struct {
        const char* getter;
        // Setter and getter of a pair run on the same object, so a setter that did store its value
        // would show in the getter's answer.
        std::function<void(CImplement&)> set;
        std::function<char*(CImplement&)> get;
        const char* value;  // what the getter gives: the default answer
    } pairs[] = {
        {"GetCN", [](CImplement& o) { o.SetCN("0102"); }, [](CImplement& o) { return o.GetCN(); },
         "CImplement::GetCN"},
        {"SM2Store", [](CImplement& o) { o.SetSM2Store("ORVEN"); },
         [](CImplement& o) { return o.SM2Store(); }, "CImplement::SM2Store"},
        {"GetHashAlgorithm", [](CImplement& o) { o.SetHashAlgorithm("sha256"); },
         [](CImplement& o) { return o.GetHashAlgorithm(); }, "E:1000"},
        {"GetSignData", [](CImplement& o) { o.SetSignData("data"); },
         [](CImplement& o) { return o.GetSignData(); }, "E:1000"},
        {"GetSignFile", [](CImplement& o) { o.SetSignFile("/tmp/file"); },
         [](CImplement& o) { return o.GetSignFile(); }, "E:1000"},
        {"GetEncryptCN", [](CImplement& o) { o.SetEncryptCN("anything at all"); },
         [](CImplement& o) { return o.GetEncryptCN(); }, "E:1000"},
        {"GetDecryptCN", [](CImplement& o) { o.SetDecryptCN(nullptr); },
         [](CImplement& o) { return o.GetDecryptCN(); }, "E:1000"},
        {"GetIssuerCN", [](CImplement& o) { o.SetIssuerCN("0a0b"); },
         [](CImplement& o) { return o.GetIssuerCN(); }, "E:1000"},
    };
    for (const auto& pair : pairs) {
        // Planted again for each pair, because a failing getter of the pair before has replaced
        // the text that SetUp left.
        ReportError("earlier failure", nullptr);
        pair.set(ops);
        EXPECT_EQ(Take(pair.get(ops)), pair.value) << pair.getter;
        // A default that fails says so under the getter's name; a marker leaves the report alone.
        EXPECT_EQ(LastErrorText(), std::string(pair.value) == "E:1000"
                                       ? std::string(pair.getter) + ", Not Implement"
                                       : std::string("earlier failure"))
            << pair.getter;
    }
}

TEST(ImplementInterface, DeletingThroughTheInterfaceRunsTheImplementationsDestructor) {
    // Static because a member function of a local class cannot use an automatic variable of the
    // enclosing function.
    static bool destroyed = false;
    struct Tracked : CImplement {
        ~Tracked() override { destroyed = true; }
    };
    CImplement* ops = new Tracked;
    // Deleting through the base pointer is defined only while CImplement's destructor is virtual.
    delete ops;
    EXPECT_TRUE(destroyed);
}

// NewText turns a null pointer into an allocated empty text; a null result would fail inside Take.
// ReportFailure joins the name and the reason with ", " and returns the same text as FailText.
TEST(ResultText, Helpers) {
    EXPECT_EQ(Take(NewText("A:0000")), "A:0000");
    EXPECT_EQ(Take(NewText(nullptr)), "");
    EXPECT_EQ(Take(FailText()), "E:1000");
    EXPECT_EQ(Take(ReportFailure("SignCert", "no signer")), "E:1000");
    EXPECT_EQ(LastErrorText(), "SignCert, no signer");
}

}  // namespace
