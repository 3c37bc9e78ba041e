// Paint and key events reach the instance and are reported handled.
eval(host.readFile(host.scriptDir + "/assert.js"));

var o = embed(QUILLMARK);
assertEq(host.paint(o), true, "paint of the whole window");
assertEq(host.paint(o, [0, 0, 20, 10]), true, "paint of a dirty rectangle");
assertEq(host.key(o, 0x41), true, "key down");
assertEq(o.getVersion(), "1.0.0.56", "the object answers after events");
assertThrows(function () { host.paint({}); }, "paint needs an embedded object");
print("events: ok");
