// One plug-in object kept across steps that the test hands in one at a time, so the test can
// insert, pull or freeze cards between two calls on the same object. Argument: a folder with two
// FIFOs, "in" (one step per open) and "out" (one answer per step: the value, a line feed, then
// LastError() as read right after the call). Steps:
//   set:PROP=VALUE            plugin[PROP] = VALUE
//   get:PROP                  plugin[PROP]
//   call:METHOD|A1|A2...      plugin[METHOD](A1, A2...); n:NUMBER and s:TEXT typed, else text
//   repeat:PROP|N             reads PROP N times; the answer is one line per read: "ok" or the
//                             LastError text
//   end                       leaves the page
var plugin = embed('application/x-vnd-velt-quillmark-orven');
var dir = host.args[0];

function typed(arg) {
    if (arg.indexOf('n:') === 0)
        return Number(arg.substring(2));
    return arg.indexOf('s:') === 0 ? arg.substring(2) : arg;
}

for (;;) {
    var step = host.readFile(dir + '/in');
    var colon = step.indexOf(':');
    var kind = colon < 0 ? step : step.substring(0, colon);
    var rest = step.substring(colon + 1);
    if (kind === 'end')
        break;
    var value;
    if (kind === 'set') {
        var eq = rest.indexOf('=');
        plugin[rest.substring(0, eq)] = rest.substring(eq + 1);
        value = 'done';
    } else if (kind === 'get') {
        value = plugin[rest];
    } else if (kind === 'call') {
        var parts = rest.split('|');
        var method = parts.shift();
        value = plugin[method].apply(plugin, parts.map(typed));
    } else if (kind === 'repeat') {
        var what = rest.split('|');
        var lines = [];
        for (var i = 0; i < Number(what[1]); i++) {
            var got = String(plugin[what[0]]);
            lines.push(got === 'E:1000' ? plugin.LastError() : 'ok');
        }
        value = lines.join('\n');
    } else {
        value = 'unknown step ' + step;
    }
    host.writeFile(dir + '/out', String(value) + '\n' + plugin.LastError());
}
