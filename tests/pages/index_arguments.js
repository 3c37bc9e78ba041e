// Index arguments of the USB-key and token methods take any script value (numbers, strings,
// booleans, null) without a script error. With no vendor configured and no token attached the
// texts are "" and the counts 0; the methods without a result give undefined.
eval(host.readFile(host.scriptDir + "/assert.js"));

var o = embed(QUILLMARK);

var indexes = [2, "2", "2abc", 2.7, -1, true, false, null, undefined, 65537, 1e12, "", " 7", {}];
var textMethods = ["GetUKeySN", "saGetTokenSN", "saGetTokenCFCAId"];

indexes.forEach(function (index) {
    var label = "(" + (typeof index === "string" ? JSON.stringify(index) : String(index)) + ")";
    textMethods.forEach(function (name) {
        assertEq(assertRuns(function () { return o[name](index); }, name + label), "",
                 name + label);
    });
    assertEq(o.GetUKeyCertCount(index), 0, "GetUKeyCertCount" + label);
    assertEq(o.ChangeUKeyPin(index), undefined, "ChangeUKeyPin" + label);
});

assertEq(o.GetUKeyCount(), 0, "GetUKeyCount with no vendor");
assertEq(typeof o.saGetTokenCount(), "number", "saGetTokenCount is a number");
assertEq(o.GetUKeySNByCertSN("0a1b"), "", "GetUKeySNByCertSN with no vendor");
assertEq(o.SetUKeyVendor("<vendors/>"), undefined, "SetUKeyVendor gives no value");
assertEq(o.LastError(), "", "USB-key and token methods write no last error");
print("index arguments: ok");
