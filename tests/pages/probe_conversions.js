// Values cross between script and plug-in as browsers convert them: integers in the int32 range
// as Int32, other numbers as Double, strings as UTF-8 with their zero bytes, booleans, null and
// undefined as Bool, Null and Void; results come back the same way.
eval(host.readFile(host.scriptDir + "/assert.js"));

var p = embed("application/x-quill-probe");

var types = [
    [0, "Int32"], [-0, "Double"], [7, "Int32"], [-7, "Int32"], [2147483647, "Int32"],
    [-2147483648, "Int32"], [2147483648, "Double"], [-2147483649, "Double"], [2.7, "Double"],
    [1e300, "Double"], [NaN, "Double"], [Infinity, "Double"], ["", "String"], ["2", "String"],
    [true, "Bool"], [false, "Bool"], [null, "Null"], [undefined, "Void"], [{}, "Object"],
    [[1, 2], "Object"], [function () {}, "Object"], [p, "Object"],
];
types.forEach(function (row) {
    assertEq(p.typeOf(row[0]), row[1], "type of " + String(row[0]));
});

// Bytes as the plug-in sees them.
var bytes = [
    ["abc", "616263"],
    ["a\u0000b", "610062"],
    ["\u0000", "00"],
    ["\u00e9", "c3a9"],
    ["\u4e2d", "e4b8ad"],
    ["\ud83d\ude00", "f09f9880"],
];
bytes.forEach(function (row) {
    assertEq(p.bytes(row[0]), row[1], "UTF-8 of " + JSON.stringify(row[0]));
    assertEq(p.byteLength(row[0]), row[1].length / 2, "length of " + JSON.stringify(row[0]));
    assertEq(p.echo(row[0]), row[0], "round trip of " + JSON.stringify(row[0]));
});

// A long text: runs that both sides write alike (ASCII, two- and three-byte characters up to the
// edges of the surrogates) pass whole, what lies between them is converted, wherever it falls.
function repeat(text, n) { var out = ""; while (n-- > 0) out += text; return out; }
var mixed = repeat("a", 40) + "\u4e2d" + repeat("b", 40) + "\ud83d\ude00" + repeat("c", 33) +
    "\udcff\u00e9\u0800\ud7ff\ue000\uffff" + repeat("\u4e2d", 20) + "\udc80";
var mixedHex = repeat("61", 40) + "e4b8ad" + repeat("62", 40) + "f09f9880" + repeat("63", 33) +
    "ffc3a9e0a080ed9fbfee8080efbfbf" + repeat("e4b8ad", 20) + "80";
assertEq(p.bytes(mixed), mixedHex, "UTF-8 of a long mixed text");
assertEq(p.echo(mixed), mixed, "round trip of a long mixed text");
// A surrogate that is neither half of a pair nor an escaped byte has no UTF-8 form.
assertEq(p.bytes("a\ud800b\udc00"), "61efbfbd62efbfbd", "lone surrogates");
assertEq(p.echo("a\ud800b"), "a\ufffdb", "and what comes back");

// Results convert back.
[7, -1, 2.5, true, false, null, undefined, "text"].forEach(function (v) {
    assertEq(p.echo(v), v, "echo of " + String(v));
});
assertTrue(p.echo(p) === p, "an object comes back as the same script value");

// Properties: stored and read back through the hooks.
p.value = "a\u0000b";
assertEq(p.value, "a\u0000b", "a stored string with a zero byte");
p.value = 42;
assertEq(p.value, 42, "a stored number");
assertEq(p.readOnly, "fixed", "a read-only property reads");
assertThrows(function () { p.readOnly = 1; }, "a hook answering false on write");
assertThrows(function () { return p.writeOnly; }, "a hook answering false on read");
p.writeOnly = 1;

// Arguments and calls.
assertEq(p.count(), 0, "no arguments");
assertEq(p.count(1, "2", null, undefined), 4, "four arguments, undefined among them");
assertEq(p(1, 2, 3), "probe called with 3", "calling the object itself");
var e = assertThrows(function () { p.fail(); }, "a hook that sets an exception");
assertEq(e.message, "probe: failing as asked", "the plug-in's own message");
assertTrue("value" in p && "echo" in p && !("other" in p), "'in' asks both hooks");
assertEq(p.other, undefined, "an unknown name reads undefined");

// Text files pass through the host unchanged, bytes that are not UTF-8 included.
var file = host.env("QUILL_PAGE_TMP") + "/probe.txt";
var text = "line\u00e9\ud83d\ude00\u0000end";
host.writeFile(file, text);
assertEq(host.readFile(file), text, "a written file reads back");
assertTrue(host.fileExists(file), "fileExists of a written file");
assertTrue(!host.fileExists(file + ".none"), "fileExists of a missing file");
assertEq(host.env("QUILL_NO_SUCH_VARIABLE_SET"), undefined, "an unset variable");
// Bytes that are no UTF-8 are the lone surrogates U+DC80..U+DCFF in script, and bytes again outside.
var raw = "a\udcff\udc80b";
assertEq(p.bytes(raw), "61ff8062", "escaped bytes reach the plug-in as bytes");
assertEq(p.echo(raw), raw, "and come back as they went");
host.writeFile(file, raw);
assertEq(host.readFile(file), raw, "a file with bytes that are no UTF-8 reads back");

var before = host.accounts();
for (var i = 0; i < 100; ++i) p.echo("x" + i);
var after = host.accounts();
assertEq(after.blocks, before.blocks, "results leave no browser memory behind");
assertEq(after.objects, before.objects, "arguments leave no objects behind");

destroy(p);
assertThrows(function () { p.count(); }, "a destroyed object");
print("probe conversions: ok");
