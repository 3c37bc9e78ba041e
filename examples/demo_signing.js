// The signing part of the demo: raw signatures and PKCS#7 messages with the RSA and SM2 test
// certificates that examples/setup.sh put into the demo's store, and their verification.
// demo.js evaluates it with its plugin object and row(); alone it makes its own.
(function() {
var p = typeof plugin !== 'undefined' ? plugin : embed('application/x-vnd-velt-quillmark-orven');
var line = typeof row === 'function' ? row : function(label, value) {
    print('  ' + label + '  ' + JSON.stringify(value));
};
// Long texts shortened for reading: their start, and how long they are.
function brief(text) {
    if (typeof text !== 'string' || text.length <= 72)
        return text;
    return text.substring(0, 60) + '... (' + text.length + ' characters)';
}
function step(label, value) {
    line(label, brief(value));
    if (value === 'E:1000')
        line('  LastError()', p.LastError());
    return value;
}

var home = host.args.length > 0 ? host.args[0] : '';
var path = home + '/demo-certs.json';
if (!home || !host.fileExists(path)) {
    print('== Signing (no demo store: run it through ./quill demo, which runs examples/setup.sh)');
    return;
}
var certs = JSON.parse(host.readFile(path));

function demo(title, who, hash) {
    print('== ' + title + ': signer CN = "' + who.serial + '", HashAlgorithm = "' + hash + '"');
    p.CN = who.serial;
    p.HashAlgorithm = hash;
    var data = 'Pay 100.00 to Zhang Wei \u5f20\u4f1f';
    p.SignData = data;
    line('SignData = ', data);
    step('SignData (getSignData)', p.getSignData());
    var us = step('Signature', p.Signature);
    if (us !== 'E:1000') {
        var sig = us.substring(16);  // "US65001:" and the 8-digit length
        line(
            '  signature length',
            sig.length + ' hexadecimal digits' +
                (hash === 'sm3' ? ' (DER of r and s)' : ' (the big-endian number)'));
        if (hash !== 'sm3') {
            step('VerifySignature (as signed)', p.VerifySignature(data, sig, who.cert));
            step('VerifySignature (changed)', p.VerifySignature(data + '!', sig, who.cert));
        }
    }
    var file = home + '/demo-' + hash + '.txt';
    host.writeFile(file, 'A file to sign, signed as it is on disk.\n');
    p.SignFile = file;
    step('SignFile (' + file.substring(file.lastIndexOf('/') + 1) + ')', p.SignFile);

    var message = step('PKCS7Data()', p.PKCS7Data());
    if (message === 'E:1000')
        return;
    line('  message', message.split('\n').length + ' lines of base64');
    p.IssuerCN = who.ca.toUpperCase();
    step('VerifyPKCS7 (its CA)', p.VerifyPKCS7(message));
    line('  IssuerCN afterwards', p.IssuerCN);
    var other = who === certs.rsa ? certs.sm2 : certs.rsa;
    p.IssuerCN = other.ca;
    step('VerifyPKCS7 (another CA)', p.VerifyPKCS7(message));
}

demo('RSA', certs.rsa, 'sha1');
demo('SM2 with SM3', certs.sm2, 'sm3');
})();
