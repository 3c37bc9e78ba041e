// expect failure: before exit
// host.exit(code) ends the page at once with that exit code.
print("before exit");
host.exit(7);
print("after exit");
