// expect failure: plug-in object\(s\) still alive at exit
// A page that takes a reference of its own to the plug-in object and never gives it back: the
// object outlives its instance, and quillhost reports it and fails.
var o = embed("application/x-vnd-velt-quillmark-orven");
host.retain(o);
host.retain(o);
host.release(o);
print(o.getVersion());
