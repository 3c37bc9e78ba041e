// The listing part of the demo: the signing certificates of the demo's store, then the provider,
// subject and certificate of the first one, as a bank's page would show them before signing.
(function () {
    var p = typeof plugin !== "undefined" ? plugin : embed("application/x-vnd-velt-quillmark-orven");

    print("== Certificates that can sign (getCertList)");
    var list = p.getCertList();
    if (list === "E:1000") {
        print("  getCertList failed: " + p.LastError());
        return;
    }
    var entries = list.split(";").filter(function (e) { return e.length > 0; });
    if (entries.length === 0) {
        print("  (none: no certificate in MY or ORVEN has a private key)");
        return;
    }
    entries.forEach(function (e) {
        var comma = e.lastIndexOf(",");
        print("  " + (e.substring(0, comma) || "(no CN)") + "   serial " + e.substring(comma + 1));
    });

    // The first entry is the signer; an SM2 certificate of ORVEN is found with sm3.
    var first = entries[0];
    p.CN = first.substring(first.lastIndexOf(",") + 1);
    var subject = "E:1000";
    ["sha1", "sm3"].some(function (hash) {
        p.HashAlgorithm = hash;
        subject = p.getCertInfo();
        return subject !== "E:1000";
    });
    print("== The signer " + p.CN + " (HashAlgorithm " + p.HashAlgorithm + ")");
    if (subject === "E:1000") {
        print("  not found: " + p.LastError());
        return;
    }
    var provider = p.getProviderName();
    print("  subject (getCertInfo):      " + subject);
    print("  provider (getProviderName): " + provider);
    var cert = p.SignCert();
    print("  certificate (SignCert):     " + cert.split("\n")[0].substring(0, 48) + "... (" +
          cert.replace(/\n/g, "").length + " base64 characters)");

    if (provider !== "E:1000") {
        var xml = '<providers><provider name="' + provider + '"/></providers>';
        print("== Certificates whose key is in that provider (getProviderCertList)");
        print("  " + p.getProviderCertList(xml));
    }
})();
