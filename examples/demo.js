// The Quillmark plug-in as a bank's page sees it. Run with
//   quillhost [--module PATH] examples/demo.js [HOME]
// (./quill demo does). The signing and listing parts live beside this file and join in when
// present.

var MIME = 'application/x-vnd-velt-quillmark-orven';

function show(value) {
    if (typeof value === 'string')
        return JSON.stringify(value);
    return String(value);
}

function row(label, value) {
    var pad = '                                '.substring(0, Math.max(0, 30 - label.length));
    print('  ' + label + pad + show(value));
}

var plugin = embed(MIME);

print('== The plug-in object (' + MIME + ')');
row('getVersion()', plugin.getVersion());
row('LastError() at start', plugin.LastError());
row('plugin() (default method)', plugin());
if (host.args.length > 0)
    row('user home (QUILLMARK_HOME)', host.args[0]);

print('== Properties, written and read back');
plugin.CN = '1a2b3c';
row('CN = "1a2b3c"', plugin.CN);
plugin.CN = 'abc';
row('CN = "abc" (odd length)', plugin.CN);
plugin.IssuerCN = '0f0e';
row('IssuerCN = "0f0e"', plugin.IssuerCN);
row('HashAlgorithm (default)', plugin.HashAlgorithm);
plugin.HashAlgorithm = 'SHA256';
row('HashAlgorithm = "SHA256"', plugin.HashAlgorithm);
plugin.HashAlgorithm = 'sha1';
plugin.SM2Store = 'ORVEN';
row('SM2Store = "ORVEN"', plugin.SM2Store);
plugin.Charset = 'gbk';
row('Charset = "gbk"', 'accepted (it has no effect)');
['Signature', 'Charset'].forEach(function(
    name) { row('\'' + name + '\' in plugin', name in plugin); });
try {
    plugin.Signature = 'x';
    row('Signature = "x"', 'accepted?');
} catch (e) {
    row('Signature = "x"', 'refused: ' + e.message);
}
try {
    row('reading Charset', plugin.Charset);
} catch (e) {
    row('reading Charset', 'refused: ' + e.message);
}

print('== A refused operation and its reason');
plugin.CN = '';
plugin.SignData = '';
row('Signature (no data set)', plugin.Signature);
row('LastError()', plugin.LastError());
row('ImportCertData("x")', plugin.ImportCertData('x'));
row('LastError()', plugin.LastError());
try {
    plugin.VerifyPKCS7();
} catch (e) {
    row('VerifyPKCS7() (no argument)', 'refused: ' + e.message);
}

print('== USB keys and tokens (no vendor configured)');
row('GetUKeyCount()', plugin.GetUKeyCount());
row('GetUKeySN(0)', plugin.GetUKeySN(0));
row('GetUKeyCertCount(0)', plugin.GetUKeyCertCount(0));
row('GetUKeySNByCertSN("0a")', plugin.GetUKeySNByCertSN('0a'));
row('saGetTokenCount()', plugin.saGetTokenCount());
row('saGetTokenSN(0)', plugin.saGetTokenSN(0));
row('saGetTokenCFCAId(0)', plugin.saGetTokenCFCAId(0));

print('== Two objects share one last-error message');
var second = embed(MIME);
second.SignData = '';
second.getSignData();
row('second.getSignData()', 'E:1000');
row('plugin.LastError()', plugin.LastError());
destroy(second);

// The parts of the demo that grow with the plug-in, beside this file.
var parts = ['demo_signing.js', 'demo_listing.js', 'demo_ukey.js', 'demo_tokens.js', 'demo_enroll.js'];
parts.forEach(function(name) {
    var path = host.scriptDir + '/' + name;
    if (host.fileExists(path))
        eval(host.readFile(path));
});
