// node validate.cjs FILE...: validates each HAR document with har-validator; prints what is
// wrong and exits 1 when any fails, 0 when all are valid.
"use strict";
const fs = require("fs");
const validator = require("har-validator");

async function main(files) {
  let failed = 0;
  for (const file of files) {
    try {
      await validator.har(JSON.parse(fs.readFileSync(file, "utf8")));
      console.log(`${file}: valid`);
    } catch (err) {
      failed++;
      console.log(`${file}: ${err.message}`);
      for (const e of err.errors || []) console.log(`  ${e.dataPath || ""} ${e.message}`);
    }
  }
  process.exit(failed ? 1 : 0);
}

main(process.argv.slice(2));
