// One enrollment as a bank's page makes it, in one plug-in object: the request, then (once the
// CA has answered) the import, the certificate list, a signature with the new certificate, a
// second request into the same container and key spec, and a signature again.
//
// Arguments: OUT CSP CONTAINER KEYSPEC KEYTYPE SUBJECT HASH DATAFILE. The page writes OUT/req, then
// OUT/req.done, and waits for OUT/cert.done (the scenario writes the certificate, base64, to
// OUT/cert first); it writes each answer to OUT/KEY and prints KEY=value and KEY.error=LastError()
// lines.
var plugin = embed('application/x-vnd-velt-quillmark-orven');
var a = host.args;
var out = a[0];

function answer(key, value) {
    host.writeFile(out + '/' + key, String(value));
    print(key + '=' + String(value).replace(/\r/g, '\\r').replace(/\n/g, '\\n'));
    print(key + '.error=' + plugin.LastError());
}

answer('req', plugin.CreateX509ReqData(a[1], a[2], Number(a[3]), Number(a[4]), a[5]));
// Only now is OUT/req whole: the scenario waits for this mark, not for the file to be non-empty.
host.writeFile(out + '/req.done', '');
// The CA's answer; the page gives up after a while.
var waited = 0;
while (!host.fileExists(out + '/cert.done') && waited < 50000000)
    waited++;
answer('import', plugin.ImportCertData(host.readFile(out + '/cert')));
answer('list', plugin.getCertList());
plugin.CN = host.readFile(out + '/serial');
plugin.HashAlgorithm = a[6];
plugin.SignData = host.readFile(a[7]);
answer('sign', plugin.SignData);
answer('again', plugin.CreateX509ReqData(a[1], a[2], Number(a[3]), Number(a[4]), a[5]));
answer('sign2', plugin.SignData);
