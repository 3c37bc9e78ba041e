// The USB-key part of the demo: the keys of the SoftHSM2 tokens that examples/setup_ukey.sh set
// up behind the vendor provider "Demo USB Key", and a signature made on one of them (its PIN
// comes from the demo's scripted PIN dialog). demo.js evaluates it with its plugin and row().
(function() {
var p = typeof plugin !== 'undefined' ? plugin : embed('application/x-vnd-velt-quillmark-orven');
var line = typeof row === 'function' ? row : function(label, value) {
    print('  ' + label + '  ' + JSON.stringify(value));
};
var home = host.args.length > 0 ? host.args[0] : '';
var path = home + '/demo-ukey.json';
if (!home || !host.fileExists(path)) {
    print('== USB keys (no demo key: run it through ./quill demo, which runs examples/setup_ukey.sh)');
    return;
}
var key = JSON.parse(host.readFile(path));
print('== USB keys behind "' + key.provider + '"');
p.SetUKeyVendor('<vendors><vendor csp="' + key.provider + '"/></vendors>');
var count = p.GetUKeyCount();
line('GetUKeyCount()', count);
for (var n = 1; n <= count; n++) {
    line('GetUKeySN(' + n + ')', p.GetUKeySN(n));
    line('GetUKeyCertCount(' + n + ')', p.GetUKeyCertCount(n));
}
line('GetUKeySNByCertSN("' + key.serial + '")', p.GetUKeySNByCertSN(key.serial));

print('== Signing with the USB key\'s certificate ' + key.serial);
p.CN = key.serial;
p.HashAlgorithm = 'sha256';
p.SignData = 'signed on a USB key';
var signed = p.SignData;
line('SignData', signed.length > 72 ? signed.substring(0, 60) + '... (' + signed.length +
     ' characters)' : signed);
if (signed === 'E:1000')
    line('  LastError()', p.LastError());
})();
