// A page that runs the plug-in steps named on its command line, in order. The first argument is
// an output folder: each answer is written there into a file named after its key, so texts with
// line feeds (PKCS#7 messages) arrive whole; the page also prints KEY=value (line feeds shown as
// \n) and KEY.error=LastError() right after the call.
//
// Steps (file arguments are read with host.readFile, so any text arrives unchanged):
//   set:PROP=VALUE            plugin[PROP] = VALUE
//   setfile:PROP=PATH         plugin[PROP] = contents of PATH
//   get:KEY=PROP              answer KEY is plugin[PROP]
//   call:KEY=METHOD           answer KEY is plugin[METHOD]()
//   call:KEY=METHOD|P1|P2...  the same with arguments, each the contents of the file Pn
//   callx:KEY=METHOD|A1|A2... the same with typed arguments: n:NUMBER, f:PATH (the file's
//                             contents), s:TEXT
var plugin = embed('application/x-vnd-velt-quillmark-orven');
var out = host.args[0];

function answer(key, value) {
    host.writeFile(out + '/' + key, String(value));
    print(key + '=' + String(value).replace(/\n/g, '\\n'));
    print(key + '.error=' + plugin.LastError());
}

for (var i = 1; i < host.args.length; i++) {
    var step = host.args[i];
    var colon = step.indexOf(':');
    var kind = step.substring(0, colon);
    var rest = step.substring(colon + 1);
    var eq = rest.indexOf('=');
    var name = rest.substring(0, eq);
    var value = rest.substring(eq + 1);
    if (kind === 'set') {
        plugin[name] = value;
    } else if (kind === 'setfile') {
        plugin[name] = host.readFile(value);
    } else if (kind === 'get') {
        answer(name, plugin[value]);
    } else if (kind === 'callx') {
        var typed = value.split('|');
        var named = typed.shift();
        var values = typed.map(function(arg) {
            var body = arg.substring(2);
            if (arg.indexOf('n:') === 0)
                return Number(body);
            return arg.indexOf('f:') === 0 ? host.readFile(body) : body;
        });
        answer(name, plugin[named].apply(plugin, values));
    } else if (kind === 'call') {
        var parts = value.split('|');
        var method = parts.shift();
        var args = parts.map(function(path) { return host.readFile(path); });
        answer(name, plugin[method].apply(plugin, args));
    } else {
        throw new Error('unknown step ' + step);
    }
}
