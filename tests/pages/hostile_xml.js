// Provider and vendor XML nested far deeper than any configuration is refused before it is
// parsed: the page gets the failure, the process lives on.
eval(host.readFile(host.scriptDir + "/assert.js"));

var plugin = embed(QUILLMARK);
function nested(root, depth) {
    var text = root;
    for (var i = 0; i < depth; ++i)
        text += "<a>";
    return text;
}
var deep = nested("<providers>", 20000);
var huge = nested("<providers>", 40000);

assertEq(plugin.getProviderCertList(deep), "E:1000", "deep provider XML fails");
assertEq(plugin.LastError(), "SetProvider, XML parse failed, Error elements nested deeper than 64 levels.",
         "the refusal is the parse failure's report");
assertEq(plugin.getProviderCertList(huge), "E:1000", "large provider XML fails");
assertEq(plugin.LastError(), "SetProvider, XML parse failed, Error document larger than 65536 bytes.",
         "the size is checked first");

plugin.SetUKeyVendor(nested("<vendors><vendor csp=\"x\"/>", 20000));
assertEq(plugin.GetUKeyCount(), 0, "deep vendor XML leaves no vendors");
plugin.SetUKeyVendor(nested("<vendors><vendor csp=\"x\"/>", 40000));
assertEq(plugin.GetUKeyCount(), 0, "large vendor XML leaves no vendors");

// Markup hidden from a careless count inside a character reference, or inside a declaration's
// quoted version, which TinyXML reads through.
var hidden = [
    nested("<providers>&#x<x;'", 21000),
    nested("<providers>" + "<a><?xml version='>></a>'?>".repeat(70), 0),
];
for (var h = 0; h < hidden.length; ++h) {
    assertEq(plugin.getProviderCertList(hidden[h]), "E:1000", "hidden nesting " + h + " fails");
    assertEq(plugin.LastError(), "SetProvider, XML parse failed, Error elements nested deeper than 64 levels.",
             "hidden nesting " + h + " is refused by its depth");
}
plugin.SetUKeyVendor(nested("<vendors><vendor csp=\"x\"/>&#x<x;'", 21000));
assertEq(plugin.GetUKeyCount(), 0, "vendor XML with hidden nesting leaves no vendors");

assertEq(plugin.getProviderCertList("<providers/>"), "", "a good text still works");
print("hostile xml: ok");
