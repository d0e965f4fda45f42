// Builds the front end into out/: one bundled script and style sheet with content-hashed names,
// one document per route (and the not-found document), and the images from public/.
// `node scripts/build.js DIR` builds into DIR instead: the program's build writes a folder in its
// build folder and embeds it as it is, and the tests build a copy of their own.

import { build } from "esbuild";
import { cp, mkdir, rm, writeFile } from "node:fs/promises";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const out = process.argv[2] ? resolve(process.argv[2]) : join(root, "out");

const DOCUMENTS = ["index", "pre_start", "key_check", "generate_keys", "starter", "404"];

await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });

const result = await build({
  entryPoints: { app: join(root, "src/main.jsx") },
  outdir: join(out, "assets"),
  entryNames: "[name]-[hash]",
  bundle: true,
  minify: true,
  format: "iife",
  target: ["chrome100", "safari15"],
  jsx: "automatic",
  jsxImportSource: "preact",
  legalComments: "none",
  metafile: true,
  logLevel: "warning",
});

const outputs = Object.keys(result.metafile.outputs).map((path) => "/assets/" + basename(path));
const script = outputs.find((path) => path.endsWith(".js"));
const style = outputs.find((path) => path.endsWith(".css"));

for (const name of DOCUMENTS) {
  const title = name === "404" ? "<title>404: This page could not be found.</title>" : "";
  const html =
    `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">` +
    `<meta name="viewport" content="width=device-width, initial-scale=1">${title}` +
    `<link rel="icon" href="/favicon.ico"><link rel="stylesheet" href="${style}">` +
    `<script defer src="${script}"></script></head><body><div id="app"></div></body></html>\n`;
  await writeFile(join(out, `${name}.html`), html);
}

await cp(join(root, "public"), out, { recursive: true });
