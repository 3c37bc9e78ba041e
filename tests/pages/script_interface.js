// The object's names as page script sees them: 8 properties, 22 methods, the default method,
// getVersion and an empty LastError before anything failed.
eval(host.readFile(host.scriptDir + "/assert.js"));

var o = embed(QUILLMARK);

assertEq(o.LastError(), "", "LastError before any failure");
assertEq(o.getVersion(), "1.0.0.56", "getVersion");
assertEq(o.getVersion("ignored", 1), "1.0.0.56", "getVersion takes any arguments");

assertEq(o(), "default method return val", "calling the object");
assertEq(o(1, "two", null), "default method return val", "calling the object with arguments");

var properties = ["CN", "SignData", "IssuerCN", "Signature", "SignFile", "HashAlgorithm", "Charset",
                  "SM2Store"];
var methods = ["PKCS7Data", "VerifyPKCS7", "VerifySignature", "LastError", "SignCert", "getCertList",
               "getProviderName", "getCertInfo", "getVersion", "saGetTokenCount", "saGetTokenSN",
               "saGetTokenCFCAId", "SetUKeyVendor", "GetUKeyCount", "GetUKeySN", "GetUKeyCertCount",
               "ChangeUKeyPin", "CreateX509ReqData", "ImportCertData", "getProviderCertList",
               "GetUKeySNByCertSN", "getSignData"];
assertEq(properties.length, 8, "property names listed");
assertEq(methods.length, 22, "method names listed");
properties.forEach(function (name) { assertTrue(name in o, "'" + name + "' in the object"); });
methods.forEach(function (name) {
    assertTrue(name in o, "'" + name + "' in the object");
    assertEq(typeof o[name], "function", "typeof o." + name);
});

// Names are matched exactly, as the browser's identifiers are.
["cn", "getversion", "lastError", "Foo", ""].forEach(function (name) {
    assertTrue(!(name in o), "'" + name + "' is no name of the object");
    assertEq(o[name], undefined, "reading unknown o['" + name + "']");
});
assertThrows(function () { o.getversion(); }, "calling an unknown method");
assertThrows(function () { o.Foo = "x"; }, "writing an unknown property");
assertThrows(function () { new o(); }, "the object is no constructor");

assertEq(o.LastError(), "", "refused calls leave LastError alone");
print("script interface: ok");
