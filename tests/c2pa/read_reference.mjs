// Prints, for each image named, the validation status codes the reference reader
// gives it, one JSON line per image: {"name", "state", "codes": [...], "failure":
// [...]} or {"name", "error"}; "failure" holds the codes that the reader counts as
// failures. With --trust FILE the PEM anchors in FILE are trusted, as signers and
// as time-stamp authorities (the reader keeps a list of each kind).
import fs from 'node:fs';
import path from 'node:path';
import init, { WasmReader } from '@contentauth/c2pa-wasm';

const args = process.argv.slice(2);
let context = null;
if (args[0] === '--trust') {
  const anchors = fs.readFileSync(args[1], 'utf8');
  context = JSON.stringify({ verify: { verify_trust: true },
                             trust: { trust_anchors: anchors,
                                      anchors: [{ trust_anchors: anchors, trust_kind: 'tsa' }] } });
  args.splice(0, 2);
}
const wasmPath = new URL('./node_modules/@contentauth/c2pa-wasm/pkg/c2pa_bg.wasm', import.meta.url);
await init({ module_or_path: fs.readFileSync(wasmPath) });
for (const name of args) {
  try {
    const reader = await WasmReader.fromBytes('image/png', new Uint8Array(fs.readFileSync(name)), context);
    const store = JSON.parse(reader.json());
    const results = store.validation_results?.activeManifest || {};
    const codes = [...(results.success || []), ...(results.failure || []), ...(results.informational || [])]
      .map((s) => s.code);
    // validation_status lists what failed (of the ingredients too): what the
    // results do not call a success or informational is a failure.
    const passed = [...(results.success || []), ...(results.informational || [])].map((s) => s.code);
    const failure = (results.failure || []).map((s) => s.code);
    for (const s of store.validation_status || []) {
      codes.push(s.code);
      if (!passed.includes(s.code))
        failure.push(s.code);
    }
    console.log(JSON.stringify({ name: path.basename(name), state: store.validation_state,
                                 codes: [...new Set(codes)], failure: [...new Set(failure)] }));
    reader.free();
  } catch (error) {
    console.log(JSON.stringify({ name: path.basename(name), error: String(error).slice(0, 200) }));
  }
}
