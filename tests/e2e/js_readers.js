// Lists a catalogue with a JavaScript ZIP reader from npm, one JSON line
// per entry in the central directory's order: its name (UTF-8 names as
// the reader decodes them, the others as their bytes in Latin-1), whether
// it is flagged UTF-8, its size, its compressed size, whether it is a
// directory and its DOS time. Exits 1 with the reader's message when it
// refuses the archive.
//
// Usage: node js_readers.js jszip|yauzl ARCHIVE
"use strict";

const fs = require("fs");

function print(entry) {
  process.stdout.write(JSON.stringify(entry) + "\n");
}

function timeOf(date) {
  return [date.getUTCFullYear(), date.getUTCMonth() + 1, date.getUTCDate(),
          date.getUTCHours(), date.getUTCMinutes(), date.getUTCSeconds()];
}

// JSZip keeps one file per name, so the listing comes from the reader that
// its loadAsync runs, which keeps every entry in order; loadAsync runs too,
// so that the archive is taken as users take it.
async function listWithJszip(archive) {
  const JSZip = require("jszip");
  const ZipEntries = require("jszip/lib/zipEntries");
  const options = {
    decodeFileName: (bytes) => Buffer.from(bytes).toString("latin1"),
  };
  const data = fs.readFileSync(archive);
  await JSZip.loadAsync(data, options);
  const entries = new ZipEntries(
      Object.assign({checkCRC32: false, createFolders: false}, options));
  entries.load(data);
  for (const entry of entries.files) {
    // JSZip reads sizes, a ZIP64 field's 64 bits too, into signed 32-bit
    // numbers: a size from 2 GiB on it lists, but cannot tell.
    const told = (size) =>
        entry.extraFields[1] === undefined && size >= 0 ? size : null;
    print({name: entry.fileNameStr, utf8: entry.useUTF8(),
           size: told(entry.uncompressedSize),
           packed: told(entry.compressedSize),
           dir: entry.dir, time: timeOf(entry.date)});
  }
}

// yauzl checks each name (no '\', no absolute or relative path) as it
// decodes it; names without the flag it decodes as CP437.
function listWithYauzl(archive) {
  const yauzl = require("yauzl");
  return new Promise((resolve, reject) => {
    yauzl.open(archive, {lazyEntries: true, strictFileNames: true},
               (error, zip) => {
      if (error) return reject(error);
      zip.on("error", reject);
      zip.on("end", resolve);
      zip.on("entry", (entry) => {
        print({name: entry.fileName,
               utf8: (entry.generalPurposeBitFlag & 0x800) !== 0,
               size: entry.uncompressedSize, packed: entry.compressedSize,
               dir: entry.fileName.endsWith("/"),
               time: timeOf(entry.getLastModDate())});
        zip.readEntry();
      });
      zip.readEntry();
    });
  });
}

const readers = {jszip: listWithJszip, yauzl: listWithYauzl};
readers[process.argv[2]](process.argv[3]).catch((error) => {
  process.stderr.write(`${process.argv[2]}: ${error.message}\n`);
  process.exit(1);
});
