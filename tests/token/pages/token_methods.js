// The token methods as page script sees them, against the simulated tokens of the test: the
// count, the 16-bit number (65537 is 1), and the argument counts.
function check(what, got, want) {
    if (got !== want)
        throw new Error(what + ': got ' + JSON.stringify(got) + ', want ' + JSON.stringify(want));
}
var plugin = embed('application/x-vnd-velt-quillmark-orven');
check('saGetTokenCount("any")', plugin.saGetTokenCount('any'), 1);
check('saGetTokenSN(65537)', plugin.saGetTokenSN(65537), 'SN-PAGE');
check('saGetTokenCFCAId(1)', plugin.saGetTokenCFCAId(1), 'CFCA-PAGE');
check('saGetTokenSN(2)', plugin.saGetTokenSN(2), '');
var refused = false;
try {
    plugin.saGetTokenSN();
} catch (e) {
    refused = true;
}
check('saGetTokenSN() refused', refused, true);
check('LastError()', plugin.LastError(), '');
print('token methods: ok');
