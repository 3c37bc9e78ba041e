// Methods with a fixed number of arguments refuse any other number (the call throws, nothing
// runs, LastError stays); methods taking any number run whatever they get.
eval(host.readFile(host.scriptDir + "/assert.js"));

var o = embed(QUILLMARK);

// [method, the count it takes, counts it must refuse]
var fixed = [
    ["VerifyPKCS7", 1, [0, 2]],
    ["VerifySignature", 3, [0, 2, 4]],
    ["CreateX509ReqData", 5, [0, 4, 6]],
    ["ImportCertData", 1, [0, 2]],
    ["getProviderCertList", 1, [0, 2]],
    ["saGetTokenSN", 1, [0, 2]],
    ["saGetTokenCFCAId", 1, [0, 2]],
    ["SetUKeyVendor", 1, [0, 2]],
    ["GetUKeySN", 1, [0, 2]],
    ["GetUKeyCertCount", 1, [0, 2]],
    ["ChangeUKeyPin", 1, [0, 2]],
    ["GetUKeySNByCertSN", 1, [0, 3]],
];

function args(n) {
    var a = [];
    for (var i = 0; i < n; ++i) a.push("0");
    return a;
}

fixed.forEach(function (row) {
    var name = row[0];
    row[2].forEach(function (n) {
        assertThrows(function () { o[name].apply(o, args(n)); }, name + " with " + n + " argument(s)");
    });
});
assertEq(o.LastError(), "", "refused counts report nothing");

// The right count runs the operation; these keep their answers here.
// (a provider that does not exist, which the import then names too).
assertEq(o.CreateX509ReqData("p", "c", 1, 0, "CN=x"), "E:1000", "CreateX509ReqData with 5");
assertEq(o.LastError().indexOf("CryptAcquireContext failed"), 0, "its reason");
assertEq(o.ImportCertData("MIIB"), "E:1000", "ImportCertData with 1");
assertEq(o.LastError().indexOf("CryptAcquireContext failed"), 0, "its reason");

// Any number of arguments: not looked at.
["PKCS7Data", "LastError", "getVersion", "getSignData", "GetUKeyCount", "saGetTokenCount",
 "SignCert", "getCertList", "getProviderName", "getCertInfo"].forEach(function (name) {
    [0, 1, 3].forEach(function (n) {
        assertRuns(function () { return o[name].apply(o, args(n)); }, name + " with " + n + " argument(s)");
    });
});
assertEq(typeof o.PKCS7Data("ignored"), "string", "PKCS7Data with an argument runs and answers text");
print("argument counts: ok");
