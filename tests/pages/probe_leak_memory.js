// expect failure: 1 browser memory block\(s\) of 24 byte\(s\) still allocated at exit
// A module that allocates browser memory and forgets it: quillhost reports the block and fails.
var p = embed("application/x-quill-probe");
p.leakMemory();
