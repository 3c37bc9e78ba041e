// The listing methods as a bank's page calls them. Arguments: the signer's serial number text,
// the hash algorithm, then any number of provider XML files. Prints KEY=value lines, each answer
// followed by KEY.error= with the LastError text right after the call.
var plugin = embed("application/x-vnd-velt-quillmark-orven");
var args = host.args;

function show(key, value) {
    print(key + "=" + value);
    print(key + ".error=" + plugin.LastError());
}

show("certList", plugin.getCertList());

plugin.CN = args[0] || "";
plugin.HashAlgorithm = args[1] || "sha1";
show("providerName", plugin.getProviderName());
show("certInfo", plugin.getCertInfo());

// The certificate comes in lines of 72 characters; the page joins them and notes their lengths.
var cert = plugin.SignCert();
var lines = cert.split("\n");
show("signCert", lines.join(""));
print("signCert.lines=" + lines.map(function (l) { return l.length; }).join(","));

for (var i = 2; i < args.length; i++) {
    show("providerCertList" + (i - 2), plugin.getProviderCertList(host.readFile(args[i])));
}
