// expect failure: uncaught error in .*uncaught_error\.js:.*TypeError: no such thing.*at thrower
// An uncaught error ends the page: quillhost prints it with its stack and fails.
function thrower() {
    throw new TypeError("no such thing");
}
print("before");
thrower();
print("never");
