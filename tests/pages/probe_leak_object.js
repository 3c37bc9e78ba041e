// expect failure: plug-in object\(s\) still alive at exit
// A module that takes a reference to its own object and never drops it.
var p = embed("application/x-quill-probe");
p.leakObject();
