// Properties: values read back, the refused directions (writing Signature, reading Charset),
// Charset accepted without effect, and text values cut at an embedded zero byte.
eval(host.readFile(host.scriptDir + "/assert.js"));

var o = embed(QUILLMARK);

assertTrue("Signature" in o && "Charset" in o, "Signature and Charset are names of the object");
assertThrows(function () { o.Signature = "x"; }, "writing Signature");
assertThrows(function () { return o.Charset; }, "reading Charset");
assertEq(o.LastError(), "", "refused properties report nothing");

// Reading Signature runs the signing operation; with no data its own check answers.
assertEq(o.Signature, "E:1000", "Signature with no data");
assertEq(o.LastError(), "GetSignature, Signed data can not be empty!", "its reason");
assertEq(o.SignData, "E:1000", "SignData with no data signs, never echoes");
assertEq(o.LastError(), "GetSignData, Signed data can not be empty!", "its reason");
assertEq(o.getSignData(), "E:1000", "getSignData is reading SignData");
assertEq(o.LastError(), "GetSignData, Signed data can not be empty!", "its reason");

["gbk", "utf-8", "", "anything at all"].forEach(function (charset) {
    assertRuns(function () { o.Charset = charset; }, "writing Charset " + JSON.stringify(charset));
    assertEq(o.Signature, "E:1000", "Signature after Charset " + JSON.stringify(charset));
    assertEq(o.LastError(), "GetSignature, Signed data can not be empty!",
             "reason after Charset " + JSON.stringify(charset));
    assertEq(o.getVersion(), "1.0.0.56", "getVersion after Charset");
});

o.CN = "0a1b2c";
assertEq(o.CN, "0a1b2c", "CN reads back");
o.IssuerCN = "ff01";
assertEq(o.IssuerCN, "ff01", "IssuerCN reads back");
o.SM2Store = "ORVEN";
assertEq(o.SM2Store, "ORVEN", "SM2Store reads back");
o.HashAlgorithm = "sha256";
assertEq(o.HashAlgorithm, "sha256", "HashAlgorithm reads back");

// The text reaches the setter cut at its first zero byte: nothing is left to sign.
o.SignData = "\u0000abc";
assertEq(o.Signature, "E:1000", "SignData cut at a zero byte");
assertEq(o.LastError(), "GetSignature, Signed data can not be empty!", "the cut value is empty");
o.CN = "ab\u0000cd";
assertEq(o.CN, "ab", "CN cut at a zero byte");
print("properties: ok");
