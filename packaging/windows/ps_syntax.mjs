// Parses PowerShell scripts with the tree-sitter PowerShell grammar and reports
// every syntax error; exit status 1 when there is one. (No PowerShell runs on the
// Linux build machines, so this is the check the install scripts get there.)
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(process.env.PS_SYNTAX_MODULES + '/');
const Parser = require('tree-sitter');
const PowerShell = (await import(require.resolve('tree-sitter-powershell'))).default;

const parser = new Parser();
parser.setLanguage(PowerShell);
let problems = 0;
for (const file of process.argv.slice(2)) {
  const tree = parser.parse(fs.readFileSync(file, 'utf8'), null, { bufferSize: 1 << 22 });
  const visit = (node) => {
    if (node.type === 'ERROR' || node.isMissing) {
      problems++;
      const where = `${file}:${node.startPosition.row + 1}:${node.startPosition.column + 1}`;
      const what = node.isMissing ? `missing ${node.type}` : 'syntax error near';
      console.log(`${where}: ${what} ${JSON.stringify(node.text.slice(0, 60))}`);
    }
    for (const child of node.children) visit(child);
  };
  visit(tree.rootNode);
}
console.log(`${process.argv.length - 2} script(s), ${problems} syntax error(s)`);
process.exit(problems ? 1 : 0);
