// The listing part of the demo: the signing certificates of the demo's store, then the provider,
// subject and certificate of the first one, as a bank's page shows them before signing. demo.js
// evaluates it with its plugin object and row(); alone it makes its own.
(function() {
var p = typeof plugin !== 'undefined' ? plugin : embed('application/x-vnd-velt-quillmark-orven');
var line = typeof row === 'function' ? row : function(label, value) {
    print('  ' + label + '  ' + JSON.stringify(value));
};

print('== Certificates that can sign');
var list = p.getCertList();
line('getCertList()', list);
if (list === 'E:1000') {
    line('LastError()', p.LastError());
    return;
}
var entries = list.split(';').filter(function(e) { return e.length > 0; });
if (entries.length === 0) {
    print('  (no certificate in MY or ORVEN has a private key)');
    return;
}
entries.forEach(function(e) {
    var comma = e.lastIndexOf(',');
    line('  entry', (e.substring(0, comma) || '(no CN)') + '  serial ' + e.substring(comma + 1));
});

// The first entry is the signer; an SM2 certificate of ORVEN is found with sm3.
var first = entries[0];
p.CN = first.substring(first.lastIndexOf(',') + 1);
var subject = 'E:1000';
['sha1', 'sm3'].some(function(hash) {
    p.HashAlgorithm = hash;
    subject = p.getCertInfo();
    return subject !== 'E:1000';
});
print('== The signer CN = "' + p.CN + '", HashAlgorithm = "' + p.HashAlgorithm + '"');
line('getCertInfo()', subject);
if (subject === 'E:1000') {
    line('LastError()', p.LastError());
    return;
}
var provider = p.getProviderName();
line('getProviderName()', provider);
var cert = p.SignCert();
line('SignCert() (first line)', cert.split('\n')[0]);
line('SignCert() length', cert.replace(/\n/g, '').length + ' base64 characters');

if (provider !== 'E:1000') {
    var xml = '<providers><provider name="' + provider.toLowerCase() + '"/></providers>';
    line('provider XML', xml);
    line('getProviderCertList(XML)', p.getProviderCertList(xml));
}
line('getProviderCertList(bad)', p.getProviderCertList('<Providers/>'));
line('LastError()', p.LastError());
})();
