// Prints the size of the built script module, as the build's last line.
import { readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';

const file = process.argv[2];
const data = readFileSync(file);
console.log(`front end: app.js ${data.length} bytes (${gzipSync(data).length} gzipped)`);
