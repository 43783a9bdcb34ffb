// The URL Standard's reference implementation on a file of inputs, for tests/url/differential.cpp.
//   node reference.js UNICODE_VERSION IN OUT
// IN holds one JSON array per line, [input, base or null]; OUT gets one line per input: the
// URL's members as a JSON object, or null when the URL (or its base) does not parse. Fails
// with status 3 when tr46's Unicode version, or node's own (which tr46 normalises with), is not
// UNICODE_VERSION, the version of the tables that tervalin is built with.
"use strict";
const fs = require("fs");
const { URL } = require("whatwg-url");
const tr46 = require("tr46/package.json");

const [wanted, inputPath, outputPath] = process.argv.slice(2);
if (tr46.unicodeVersion !== wanted) {
  process.stderr.write(`reference: tr46 ${tr46.version} has Unicode ${tr46.unicodeVersion}, ` +
                       `the tables ${wanted}: pin a tr46 of the tables' version in package.json\n`);
  process.exit(3);
}
// tr46 normalises with String.prototype.normalize, that is with node's own ICU data.
if (!wanted.startsWith(process.versions.unicode + ".")) {
  process.stderr.write(`reference: node ${process.version} has Unicode ${process.versions.unicode} ` +
                       `(ICU ${process.versions.icu}), the tables ${wanted}: pin a node of the ` +
                       `tables' version in package.json\n`);
  process.exit(3);
}
const members = ["href", "protocol", "username", "password", "host", "hostname", "port",
                 "pathname", "search", "hash"];
const out = [];
for (const line of fs.readFileSync(inputPath, "utf8").split("\n")) {
  if (line === "") continue;
  const [input, base] = JSON.parse(line);
  let result = null;
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    result = {};
    for (const member of members) result[member] = url[member];
  } catch {
    result = null;
  }
  out.push(JSON.stringify(result));
}
fs.writeFileSync(outputPath, out.join("\n") + "\n");
