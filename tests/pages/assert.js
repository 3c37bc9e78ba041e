// Assertions for page tests, read in with eval(host.readFile(host.scriptDir + "/assert.js")).
// A failed assertion throws, so the page ends with an uncaught error and quillhost exits non-zero.

function show(value) {
    if (typeof value === "string") return JSON.stringify(value);
    return String(value);
}

function fail(what, detail) {
    throw new Error("assertion failed: " + what + (detail ? " (" + detail + ")" : ""));
}

function assertEq(actual, expected, what) {
    if (actual !== expected) fail(what, "got " + show(actual) + ", expected " + show(expected));
}

function assertTrue(condition, what) {
    if (!condition) fail(what);
}

// Runs fn and expects it to throw an Error; returns the error.
function assertThrows(fn, what) {
    try {
        fn();
    } catch (e) {
        if (!(e instanceof Error)) fail(what, "threw " + show(e) + ", not an Error");
        return e;
    }
    fail(what, "nothing thrown");
}

// Runs fn and expects it not to throw; returns its result.
function assertRuns(fn, what) {
    try {
        return fn();
    } catch (e) {
        fail(what, "threw " + e);
    }
}

var QUILLMARK = "application/x-vnd-velt-quillmark-orven";
