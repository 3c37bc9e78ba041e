// The USB token methods against the two simulated tokens ./quill demo serves
// (QUILLMARK_TOKEN_SIM). Each call finds, opens, queries and closes the tokens afresh.
print('== USB tokens (two simulated AEGIS CD-ROM tokens)');
row('saGetTokenCount()', plugin.saGetTokenCount());
[1, 2, 3].forEach(function(n) {
    row('saGetTokenSN(' + n + ')', plugin.saGetTokenSN(n));
    row('saGetTokenCFCAId(' + n + ')', plugin.saGetTokenCFCAId(n));
});
row('saGetTokenSN(65537) (is 1)', plugin.saGetTokenSN(65537));
row('LastError() (left alone)', plugin.LastError());
