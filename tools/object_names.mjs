// The object's table of names (src/plugin/object_names.h) for the parts written in JavaScript and
// the docs: readObjectNames() gives its rows; run as a program it writes, or with --check
// compares, the parts made from the table: the name lists of web/quillmark.js and the table of
// names in docs/page-reference.md.
//   node tools/object_names.mjs --write     rewrite both from the table
//   node tools/object_names.mjs --check     exit 1, saying what differs, when either is stale
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// The rows, in table order: { name, kind: 'property'|'method', argCount (-1: any),
// args: [types], result: 'text'|'int32'|'void', usesKey, asksPin, changesState }.
export function readObjectNames(root = top) {
  const header = fs.readFileSync(path.join(root, 'src/plugin/object_names.h'), 'utf8');
  const row = /^\s*\{"([A-Za-z0-9]+)", NameKind::k(Property|Method), (-?\w+), "([^"]*)", NameResult::k(\w+), ([^}]*)\},\s*$/gm;
  const rows = [...header.matchAll(row)].map(([, name, kind, count, args, result, flags]) => ({
    name,
    kind: kind.toLowerCase(),
    argCount: count === 'kAnyArguments' ? -1 : Number(count),
    args: args ? args.split(' ') : [],
    result: result.toLowerCase(),
    usesKey: flags.includes('kUsesKey'),
    asksPin: flags.includes('kAsksPin'),
    changesState: flags.includes('kChangesState'),
  }));
  if (rows.length === 0 || rows.some((r) => Number.isNaN(r.argCount)))
    throw new Error('src/plugin/object_names.h: no rows of the expected form');
  return rows;
}

const BEGIN_JS = '  // The object\'s names (tools/object_names.mjs writes them from src/plugin/object_names.h).\n';
const END_JS = '  // End of the object\'s names.\n';
const BEGIN_DOC = '<!-- The object\'s names: tools/object_names.mjs writes this table from src/plugin/object_names.h. -->\n';
const END_DOC = '<!-- End of the object\'s names. -->\n';

// A constant array of names, wrapped at 100 columns as the library's code is.
function jsList(constant, names) {
  const lines = [];
  let line = `  const ${constant} = [`;
  names.forEach((n, i) => {
    const item = `'${n}'${i + 1 < names.length ? ',' : '];'}`;
    if (line.length + 1 + item.length > 100) {
      lines.push(line);
      line = '    ' + item;
    } else {
      line += (line.endsWith('[') ? '' : ' ') + item;
    }
  });
  lines.push(line);
  return lines.join('\n') + '\n';
}

function jsBlock(rows) {
  return BEGIN_JS +
    jsList('PROPERTIES', rows.filter((r) => r.kind === 'property').map((r) => r.name)) +
    jsList('METHODS', rows.filter((r) => r.kind === 'method').map((r) => r.name)) + END_JS;
}

function docBlock(rows) {
  const yes = (b) => (b ? 'yes' : '');
  const lines = [
    '| name | kind | arguments | result | uses a private key | may ask a PIN | changes what is stored |',
    '|---|---|---|---|---|---|---|',
  ];
  for (const r of rows) {
    const args = r.kind === 'property' ? (r.args.length ? `written as ${r.args.join(' ')}` : 'read only')
      : r.argCount === -1 ? 'any' : r.argCount === 0 ? 'none' : `${r.argCount}: ${r.args.join(', ')}`;
    const result = { text: 'text', int32: 'number', void: 'none' }[r.result];
    lines.push(`| \`${r.name}\` | ${r.kind} | ${args} | ${result} | ${yes(r.usesKey)} | ${yes(r.asksPin)} | ${yes(r.changesState)} |`);
  }
  return BEGIN_DOC + lines.join('\n') + '\n' + END_DOC;
}

// text with the part between begin and end (both included) replaced by block.
function replaced(text, begin, end, block, file) {
  const from = text.indexOf(begin);
  const to = text.indexOf(end, from);
  if (from < 0 || to < 0) throw new Error(`${file}: the marks of the object's names are missing`);
  return text.slice(0, from) + block + text.slice(to + end.length);
}

function main() {
  const mode = process.argv[2];
  if (mode !== '--write' && mode !== '--check') {
    console.error('usage: node tools/object_names.mjs --write|--check');
    process.exit(2);
  }
  const rows = readObjectNames();
  let stale = 0;
  for (const [file, begin, end, block] of [
    ['web/quillmark.js', BEGIN_JS, END_JS, jsBlock(rows)],
    ['docs/page-reference.md', BEGIN_DOC, END_DOC, docBlock(rows)],
  ]) {
    const full = path.join(top, file);
    const text = fs.readFileSync(full, 'utf8');
    const want = replaced(text, begin, end, block, file);
    if (want === text) continue;
    if (mode === '--write') {
      fs.writeFileSync(full, want);
      console.log(`object_names: wrote ${file}`);
    } else {
      console.error(`object_names: ${file} does not match src/plugin/object_names.h ` +
        '(run node tools/object_names.mjs --write)');
      stale++;
    }
  }
  // The hand-written tables of the reference name methods with their arguments: each is a method
  // of the table, taking as many.
  const reference = fs.readFileSync(path.join(top, 'docs/page-reference.md'), 'utf8');
  for (const [, name, count] of reference.matchAll(/^\| `(\w+)\([^)]*\)` \| (any|\d+)/gm)) {
    const r = rows.find((x) => x.name === name);
    const want = count === 'any' ? -1 : Number(count);
    if (!r || r.kind !== 'method' || r.argCount !== want) {
      console.error(`object_names: docs/page-reference.md documents ${name} with ${count} arguments, ` +
        `the table ${r ? `has ${r.kind} ${r.name} with ${r.argCount === -1 ? 'any' : r.argCount}` : 'has no such name'}`);
      stale++;
    }
  }
  process.exit(stale ? 1 : 0);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
