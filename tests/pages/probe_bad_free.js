// expect failure: 1 free\(s\) of memory the browser never gave
// A module that frees memory the browser never gave it.
var p = embed("application/x-quill-probe");
p.badFree();
