// Checks Kubernetes objects against the API's schema, as the models that
// kubernetes-models generates from the Kubernetes OpenAPI document give it:
// their validators (types, formats, required fields, enumerations), and a
// walk over their type declarations that rejects any field the API does not
// have (the validators let unknown fields through, and a misspelt field,
// such as "runAsNonroot", would silently drop a setting).
//   node validate_manifests.mjs NODE_MODULES < objects.json
// Reads a JSON array of objects; prints one line per problem; exits 1 if any.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const modules = path.resolve(process.argv[2]);
const objects = JSON.parse(fs.readFileSync(0, "utf8"));
const problems = [];

function declaration(file) {
  const text = fs.readFileSync(file, "utf8");
  const imports = new Map();
  for (const m of text.matchAll(/^import \{ (\w+) \} from "([^"]+)";$/gm)) imports.set(m[1], m[2]);
  const body = text.match(/^export interface \w+(?: extends [\w, ]+)? \{\n([\s\S]*?)^\}$/m);
  if (!body) return null; // an alias of a scalar (Quantity, IntOrString, Time)
  const fields = new Map();
  for (const m of body[1].matchAll(/^ {4}"([^"]+)"\??: (.*)$/gm)) {
    const ref = m[2].match(/^(?:Array<)?(I\w+)>?(?: \| null)?;$/);
    fields.set(m[1], ref && imports.has(ref[1]) ? resolve(file, imports.get(ref[1])) : null);
  }
  return fields;
}

function resolve(from, spec) {
  const target = spec.startsWith(".") ? path.resolve(path.dirname(from), spec) : path.join(modules, spec);
  return target.replace(/\.js$/, "") + ".d.ts";
}

function unknownFields(value, file, where) {
  if (value === null || typeof value !== "object") return;
  if (Array.isArray(value)) {
    value.forEach((item, i) => unknownFields(item, file, `${where}[${i}]`));
    return;
  }
  const fields = declaration(file);
  if (!fields) return;
  for (const [key, item] of Object.entries(value)) {
    if (!fields.has(key)) problems.push(`${where}.${key}: no such field`);
    else if (fields.get(key)) unknownFields(item, fields.get(key), `${where}.${key}`);
  }
}

for (const object of objects) {
  const [group, version] = object.apiVersion.includes("/") ? object.apiVersion.split("/") : [null, object.apiVersion];
  const base = path.join(modules, "kubernetes-models", ...(group ? [group] : []), version, object.kind);
  const name = `${object.kind}/${object.metadata?.name}`;
  if (!fs.existsSync(base + ".js")) {
    problems.push(`${name}: no kind ${object.kind} in ${object.apiVersion}`);
    continue;
  }
  const Model = (await import(pathToFileURL(base + ".js").href))[object.kind];
  try {
    new Model(object).validate();
  } catch (err) {
    problems.push(`${name}: ${err.message}`);
  }
  unknownFields(object, base + ".d.ts", name);
}
for (const p of problems) console.log(p);
process.exit(problems.length ? 1 : 0);
