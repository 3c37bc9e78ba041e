// Enrollment as a bank's page makes it: a new key pair and its request, the certificate the
// bank's CA issues for it, the import, the certificate in the list, a signature with it, and a
// second request into the same container refused (the user's working key survives). The CA is
// examples/enroll_ca.sh, which ./quill demo runs beside the page: it issues what the page leaves
// in HOME/demo-enroll and checks the signature with openssl afterwards.
(function() {
    var dir = host.args.length > 0 ? host.args[0] + '/demo-enroll' : '';
    if (dir === '' || !host.fileExists(dir + '/ready')) {
        print('== Enrollment: skipped (no demo CA is running)');
        return;
    }
    print('== Enrollment: a new key pair, its request, the CA\'s certificate, a signature');
    var csp = 'Microsoft Enhanced Cryptographic Provider v1.0';
    var subject = 'CN=Enrolled Demo,O=Quillmark Demo';
    var request = plugin.CreateX509ReqData(csp, 'demo-enrollment', 2, 1, subject);
    row('CreateX509ReqData(RSA 2048)', request.substring(0, 24) + '... (' + request.length +
                                           ' characters)');
    if (request === 'E:1000') {
        row('LastError()', plugin.LastError());
        host.writeFile(dir + '/req', '');
        return;
    }
    host.writeFile(dir + '/req', request);
    for (var waited = 0; !host.fileExists(dir + '/cert.done') && waited < 50000000; waited++) {
    }
    var serial = host.readFile(dir + '/serial');
    row('the CA issued serial number', serial);
    row('ImportCertData(certificate)', plugin.ImportCertData(host.readFile(dir + '/cert')));
    row('getCertList() lists it', plugin.getCertList().indexOf(serial) >= 0);
    plugin.CN = serial;
    plugin.HashAlgorithm = 'sha1';
    plugin.SignData = 'Signed with a certificate enrolled a moment ago';
    var signed = plugin.SignData;
    row('SignData', signed.substring(0, 48) + '...');
    host.writeFile(dir + '/signature', signed);
    row('the same request again', plugin.CreateX509ReqData(csp, 'demo-enrollment', 2, 1, subject));
    row('LastError()', plugin.LastError());
})();
