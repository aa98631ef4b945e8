// The page's script as a module for node: app.js is a plain browser file, so it is loaded from
// its text as an ES module (node would read a .js file here as CommonJS).
import { readFile } from "node:fs/promises";

const source = await readFile(new URL("../../web/app.js", import.meta.url), "utf8");
export const page = await import("data:text/javascript;base64," + Buffer.from(source).toString("base64"));
