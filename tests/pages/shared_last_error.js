// Several instances in one page share the process: one object's failure is the message every
// object's LastError reads. Each instance has its own object, and destroy ends only its own.
eval(host.readFile(host.scriptDir + "/assert.js"));

var a = embed(QUILLMARK);
var b = embed(QUILLMARK);
assertTrue(a !== b, "two embeds give two objects");

assertEq(a.Signature, "E:1000", "a fails");
assertEq(b.LastError(), "GetSignature, Signed data can not be empty!", "b reads a's reason");
assertEq(b.CreateX509ReqData("No Such CSP", "c", 1, 0, "CN=x"), "E:1000", "b fails");
var reason = a.LastError();
assertEq(reason.indexOf("CryptAcquireContext failed"), 0, "a reads b's reason");

// Their properties are their own.
a.CN = "0a";
b.CN = "0b";
assertEq(a.CN, "0a", "a keeps its CN");
assertEq(b.CN, "0b", "b keeps its CN");

destroy(a);
assertThrows(function () { a.getVersion(); }, "a destroyed object no longer answers");
assertThrows(function () { destroy(a); }, "destroying twice");
assertEq(b.getVersion(), "1.0.0.56", "b lives on");
var c = embed(QUILLMARK);
assertEq(c.LastError(), reason, "a new instance sees the process's message");
assertEq(c.CN, "", "a new instance starts empty");
print("shared last error: ok");
