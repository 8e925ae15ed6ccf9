// Forged content credentials: signs images with a test PKI of its own (and a
// test time-stamp authority, openssl ts), then writes a table of manipulated
// credentials into OUTPUT_DIRECTORY, with manifest.json naming each case:
//   { "anchors": "ROOT.pem", "cases": [{ "file", "what", "anchors"?, "disagree"? }] }
// "anchors" is the PEM file (in the same directory) to trust, for tavelin and for
// the reference reader alike (signers and time-stamp authorities); "disagree"
// says why the two readers are expected to give different failure codes for the
// case. Two kinds of forgery: a writer that signs what an honest one would not
// (build() hooks, credential_kit.mjs), and an attacker who changes a signed file
// afterwards, without the key (edit(): the JUMBF tree taken apart and written
// back, the chunk kept at its size by the padding in the COSE unprotected header).
// forge_check.py judges every case with tavelin and with the reference reader.
//
// Usage (its packages first: npm ci in this directory):
//   node forge.mjs OUTPUT_DIRECTORY
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { SOURCE_TYPES, Tag, build, cabxAt, chunk, cborAssertion, createPki, dataHash, decode,
         earlierManifest, encode, fixCrc, parseJumbf, pixels, serialize, superbox, TYPES, box }
  from './credential_kit.mjs';

if (process.argv.length < 3) {
  console.error('usage: node forge.mjs OUTPUT_DIRECTORY');
  process.exit(2);
}
const out = path.resolve(process.argv[2]);
fs.mkdirSync(out, { recursive: true });

// --- The PKI: every certificate here dates from 2019, so that a time-stamp of
// 2020 falls inside the chain's validity. -------------------------------------
const PROFILES = `[server_auth]
basicConstraints=critical,CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
[no_eku]
basicConstraints=critical,CA:false
keyUsage=critical,digitalSignature
[no_key_usage]
basicConstraints=critical,CA:false
extendedKeyUsage=emailProtection
[non_repudiation_only]
basicConstraints=critical,CA:false
keyUsage=critical,nonRepudiation
extendedKeyUsage=emailProtection
[ca_leaf]
basicConstraints=critical,CA:true
keyUsage=critical,digitalSignature,keyCertSign
extendedKeyUsage=emailProtection
[document_signing]
basicConstraints=critical,CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=1.3.6.1.5.5.7.3.36
[tsa]
basicConstraints=critical,CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
`;
const SINCE = '20190101000000Z';
const pki = createPki(PROFILES, SINCE);
const other = createPki(PROFILES, SINCE); // a root that no anchor file names
fs.copyFileSync(path.join(pki.dir, 'root.pem'), path.join(out, 'ROOT.pem'));
fs.copyFileSync(path.join(pki.dir, 'intermediate.pem'), path.join(out, 'INTERMEDIATE.pem'));

// A P-256 signer of a profile and validity of its own, under the intermediate.
function leaf(name, section, { start = SINCE, end = '21260101000000Z', of = pki, selfSigned } = {}) {
  of.makeKey(name, 'p256');
  of.certifyDated(name, `/O=Example Org/CN=Forge ${name}`, selfSigned ? null : 'intermediate',
                  section, start, end);
  return { key: of.keyOf(name),
           chain: selfSigned ? [of.derOf(name)] : [of.derOf(name), of.derOf('intermediate')] };
}
const good = leaf('good', 'signer');
const expired = pki.signer('ES256', { expired: true }); // 2020-01-01 to 2021-01-01

// --- Time-stamps ---------------------------------------------------------------
// A TSA under the intermediate (RSA, so that a token keeps its size), its chain in
// every token; openssl ts makes the tokens.
function tsaOf(of, name, end = '21260101000000Z') {
  of.makeKey(name, 'rsa');
  of.certifyDated(name, `/O=Example Org/CN=Forge ${name}`, 'intermediate', 'tsa', SINCE, end);
  fs.writeFileSync(path.join(of.dir, `${name}.serial`), '1000\n'); // a serial of two bytes
  fs.writeFileSync(path.join(of.dir, `${name}.cnf`), `[tsa]
default_tsa = tsa_config
[tsa_config]
serial = ./${name}.serial
signer_cert = ./${name}.pem
certs = ./intermediate.pem
signer_key = ./${name}.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
`);
  return { of, name, key: of.keyOf(name) };
}
const tsa = tsaOf(pki, 'tsa');
const otherTsa = tsaOf(other, 'tsa');
const expiredTsa = tsaOf(pki, 'tsa-expired', '20200101000000Z');

// A TimeStampResp (or, with token, the TimeStampToken alone) over sha256(data).
function stamp(authority, data, { token = false, at = null } = {}) {
  const { of, name } = authority;
  const digest = crypto.createHash('sha256').update(data).digest('hex');
  of.openssl('ts', '-query', '-digest', digest, '-sha256', '-cert', '-no_nonce', '-out', 'q.tsq');
  of.openssl('ts', '-reply', '-config', `${name}.cnf`, '-queryfile', 'q.tsq', '-out', 'r.tsr',
             ...(token ? ['-token_out'] : []));
  const bytes = fs.readFileSync(path.join(of.dir, 'r.tsr'));
  return at ? backdate(bytes, at, authority.key) : bytes;
}

// The same token as if made at another time (a TSA that signs what it is asked):
// the TSTInfo's genTime, the signingTime and messageDigest attributes and the
// signature rewritten in place, each of the same length as before.
const OID = {
  tstInfo: Buffer.from('060B2A864886F70D0109100104', 'hex'),
  contentType: Buffer.from('06092A864886F70D010903', 'hex'),
  messageDigest: Buffer.from('06092A864886F70D010904', 'hex'),
  signingTime: Buffer.from('06092A864886F70D010905', 'hex'),
};
function derLength(bytes, at) { // -> [length, header length] of the element at `at`
  const first = bytes[at + 1];
  if (first < 0x80)
    return [first, 2];
  const n = first & 0x7f;
  let length = 0;
  for (let i = 0; i < n; ++i)
    length = length * 256 + bytes[at + 2 + i];
  return [length, 2 + n];
}
function backdate(response, when, key) {
  const bytes = Buffer.from(response);
  const generalized = when.toISOString().replace(/[-:T]|\.\d+/g, '').slice(0, 14) + 'Z';
  // eContent: [0] { OCTET STRING { TSTInfo } } right after its content type.
  let at = bytes.indexOf(OID.tstInfo) + OID.tstInfo.length;
  at += derLength(bytes, at)[1];
  const [infoLength, infoHeader] = derLength(bytes, at);
  const info = bytes.subarray(at + infoHeader, at + infoHeader + infoLength);
  const gen = info.indexOf(Buffer.from([0x18, 0x0f]));
  info.write(generalized, gen + 2, 'latin1');
  const digestAt = bytes.indexOf(OID.messageDigest) + OID.messageDigest.length + 4;
  crypto.createHash('sha256').update(info).digest().copy(bytes, digestAt);
  const timeAt = bytes.indexOf(OID.signingTime) + OID.signingTime.length + 4;
  bytes.write(generalized.slice(2), timeAt, 'latin1');
  // signedAttrs: [0] IMPLICIT SET, whose first attribute is the content type.
  const first = bytes.indexOf(OID.contentType) - 2;
  const attrsAt = [2, 3, 4].map((h) => first - h).find((a) => bytes[a] === 0xa0);
  const [attrsLength, attrsHeader] = derLength(bytes, attrsAt);
  const attrs = Buffer.from(bytes.subarray(attrsAt, attrsAt + attrsHeader + attrsLength));
  attrs[0] = 0x31;
  const signature = crypto.sign('sha256', attrs, key);
  if (!bytes.subarray(bytes.length - 260, bytes.length - 256).equals(Buffer.from('04820100', 'hex')))
    throw new Error('the signature is not where a 2048-bit RSA one would be');
  signature.copy(bytes, bytes.length - 256);
  return bytes;
}

// What the imprint of each kind of time-stamp covers: a COSE Sig_structure of
// context "CounterSignature" (no sign_protected, empty external_aad), over the
// claim for sigTst, over the CBOR encoding of the signature's byte string for
// sigTst2.
const EMPTY = Buffer.alloc(0);
const imprinted = {
  sigTst: ({ claimBytes, protectedHeader }) =>
    encode(['CounterSignature', protectedHeader, EMPTY, claimBytes]),
  sigTst2: ({ protectedHeader, signature }) =>
    encode(['CounterSignature', protectedHeader, EMPTY, encode(signature)]),
};
const stamped = (header, options = {}) => (signed) => new Map([
  [header, { tstTokens: [{ val: stamp(options.tsa || tsa, options.over ? options.over(signed)
                                      : imprinted[header](signed), options) }] }],
  ['pad', Buffer.alloc(256)],
]);

// --- Signed images -------------------------------------------------------------
const PAD = 1024;
const padded = () => new Map([['pad', Buffer.alloc(PAD)]]);
const signed = (claimVersion) => (more = {}) =>
  build(pki, { alg: 'ES256', claimVersion, who: good, unprotected: padded, ...more }).bytes;
const v1 = signed(1);
const v2 = signed(2);

// --- Changing a signed file ----------------------------------------------------
function storeOf(bytes) {
  const at = cabxAt(bytes);
  const length = bytes.readUInt32BE(at);
  return { at, length, tree: parseJumbf(bytes.subarray(at + 8, at + 8 + length)) };
}
function withStore(bytes, data) {
  const at = cabxAt(bytes);
  const length = bytes.readUInt32BE(at);
  return Buffer.concat([bytes.subarray(0, at), chunk('caBX', data),
                        bytes.subarray(at + 12 + length)]);
}
const activeManifest = (tree) => tree[0].children.filter((n) => n.type === 'jumb').at(-1);
const child = (node, label) =>
  node.children.find((n) => n.label === label || n.label?.startsWith(label + '.v'));
const cborOf = (superboxNode) => superboxNode.children.find((n) => n.type === 'cbor');
// The COSE_Sign1 of the active manifest: [protected, unprotected, payload, signature].
function cose(tree, change) {
  const box = cborOf(child(activeManifest(tree), 'c2pa.signature'));
  const value = decode(box.payload).value;
  change(value);
  box.payload = encode(new Tag(value, 18));
}
// Changes the store of a signed image; the unprotected header's padding takes up
// any difference in size, so that the caBX chunk, and the data hash's exclusion
// of it, stay as they were.
function edit(bytes, change) {
  const { length, tree } = storeOf(bytes);
  change(tree);
  let data = serialize(tree);
  for (let round = 0; data.length !== length; ++round) {
    if (round === 4)
      throw new Error('the padding cannot make up the difference');
    cose(tree, (value) => {
      const pad = value[1].get('pad');
      value[1].set('pad', Buffer.alloc(pad.length + length - data.length));
    });
    data = serialize(tree);
  }
  return withStore(bytes, data);
}
const idatAt = (bytes) => bytes.indexOf(Buffer.from('IDAT')) - 4;
function withPixels(bytes, seed) {
  const at = idatAt(bytes);
  const end = at + 12 + bytes.readUInt32BE(at);
  return Buffer.concat([bytes.subarray(0, at), chunk('IDAT', pixels(16, 16, seed)),
                        bytes.subarray(end)]);
}
function flip(bytes, at, mask = 0x01) {
  const copy = Buffer.from(bytes);
  copy[at] ^= mask;
  return copy;
}
// Flips a bit in the first occurrence of `needle` inside the caBX data, then
// mends the chunk's CRC (the forger would).
function flipInStore(bytes, needle, offset = 0, mask = 0x01) {
  const at = cabxAt(bytes);
  const where = bytes.indexOf(Buffer.from(needle, 'latin1'), at);
  if (where < 0)
    throw new Error(`no ${needle} in the store`);
  const copy = flip(bytes, where + offset, mask);
  fixCrc(copy, at);
  return copy;
}
const hashAssertion = (tree) => child(activeManifest(tree), 'c2pa.assertions').children
  .find((n) => n.label === 'c2pa.hash.data');
// Inserts an assertion box first in the active manifest's store.
const insertAssertion = (boxBytes) => (tree) =>
  child(activeManifest(tree), 'c2pa.assertions').children.unshift(parseJumbf(boxBytes)[0]);
// A data hash assertion for `bytes`, with the exclusions of the signed one.
function dataHashFor(tree, bytes, label) {
  const signed = decode(cborOf(hashAssertion(tree)).payload);
  const exclusions = signed.get('exclusions')
    .map((e) => ({ start: e.get('start'), length: e.get('length') }));
  return cborAssertion(label, { exclusions, name: 'jumbf manifest', alg: 'sha256',
                                hash: dataHash(bytes, exclusions), pad: Buffer.alloc(0) });
}
// An image whose pixels are changed, with a data hash of the changed file placed
// first in the store under `label`.
function changedPixelsWithHash(label) {
  const changed = withPixels(v1(), 77);
  return edit(changed, (tree) => insertAssertion(dataHashFor(tree, changed, label))(tree));
}
const CAMERA = { action: 'c2pa.created', digitalSourceType: SOURCE_TYPES + 'digitalCapture',
                 softwareAgent: 'Trusted Camera Firmware' };
const CAMERA_V2 = { ...CAMERA, softwareAgent: { name: 'Trusted Camera Firmware', version: '1.0' } };
// The same assertion under another label.
const relabel = (boxBytes, label) =>
  superbox(TYPES.cbor, label, [box('cbor', cborOf(parseJumbf(boxBytes)[0]).payload)]);
const withoutLabel = (label) => (list) =>
  list.filter((a) => !a.subarray(0, 80).includes(Buffer.from(label + '\0')));

// --- The table -----------------------------------------------------------------
const cases = [];
function add(file, what, bytes, extra = {}) {
  if (cases.some((c) => c.file === file))
    throw new Error(`two cases named ${file}`);
  fs.writeFileSync(path.join(out, file), bytes);
  cases.push({ file, what, ...extra });
}

// Controls: what both readers must find trusted.
add('control-v1.png', 'control: an ES256 v1 claim, padding in the unprotected header', v1());
add('control-v2.png', 'control: an ES256 v2 claim with an ingredient', v2({ ingredient: true }));
add('control-eku-document-signing.png', 'control: a signer whose EKU is id-kp-documentSigning',
    v1({ who: leaf('document-signing', 'document_signing') }));
add('control-assertions-reordered.png',
    'control: the assertion boxes in another order than the claim lists them',
    edit(v1({ ingredient: true, extraAssertion: true }),
         (tree) => child(activeManifest(tree), 'c2pa.assertions').children.reverse()));
add('anchor-is-intermediate.png',
    'trust anchors that hold only the intermediate CA (an anchor all the same)',
    v1(), { anchors: 'INTERMEDIATE.pem' });

// Unreferenced and duplicated assertions.
add('unreferenced-data-hash-first.png',
    'pixels changed; an unreferenced c2pa.hash.data__1 with the changed file\'s hash placed first',
    changedPixelsWithHash('c2pa.hash.data__1'));
add('duplicate-data-hash-label.png',
    'pixels changed; a second box labelled c2pa.hash.data with the changed file\'s hash placed first',
    changedPixelsWithHash('c2pa.hash.data'));
add('unreferenced-actions.png',
    'a claim without actions; an unreferenced c2pa.actions (digitalCapture by Trusted Camera Firmware) added',
    edit(v1({ assertions: withoutLabel('c2pa.actions') }),
         insertAssertion(cborAssertion('c2pa.actions', { actions: [CAMERA] }))));
add('unreferenced-actions-v2.png',
    'a v2 claim without actions; an unreferenced c2pa.actions.v2 (digitalCapture by Trusted Camera Firmware) added',
    edit(v2({ assertions: withoutLabel('c2pa.actions.v2') }),
         insertAssertion(cborAssertion('c2pa.actions.v2', { actions: [CAMERA_V2], allActionsIncluded: true }))));
add('unreferenced-actions-beside-referenced.png',
    'an unreferenced c2pa.actions__1 (digitalCapture) before the referenced c2pa.actions (trainedAlgorithmicMedia)',
    edit(v1(), insertAssertion(cborAssertion('c2pa.actions__1', { actions: [CAMERA] }))));
add('duplicate-actions-label.png',
    'a second box labelled c2pa.actions (digitalCapture) before the referenced one',
    edit(v1(), insertAssertion(cborAssertion('c2pa.actions', { actions: [CAMERA] }))));
add('unreferenced-ingredient.png', 'an unreferenced c2pa.ingredient.v3 added to a v2 claim',
    edit(v2(), insertAssertion(cborAssertion('c2pa.ingredient.v3', {
      title: 'camera-original.jpg', format: 'image/jpeg', relationship: 'parentOf',
      instanceID: 'xmp.iid:camera-0001' }))));
add('unreferenced-ingredient-v1.png', 'an unreferenced c2pa.ingredient added to a v1 claim',
    edit(v1(), insertAssertion(cborAssertion('c2pa.ingredient', {
      'dc:title': 'camera-original.jpg', 'dc:format': 'image/jpeg', relationship: 'parentOf',
      instanceID: 'xmp.iid:camera-0001' }))));
add('no-hard-binding.png', 'a signed claim that references no c2pa.hash.data (none in the store)',
    v1({ assertions: withoutLabel('c2pa.hash.data') }));
add('hard-binding-unreferenced.png', 'a signed claim that does not reference the c2pa.hash.data in its store',
    v1({ references: (list) => list.filter((r) => !r.url.endsWith('c2pa.hash.data')) }));
add('two-hard-bindings.png', 'a signed claim that references two data hashes (c2pa.hash.data and __1)',
    v1({ assertions: (list) => [...list, relabel(list.at(-1), 'c2pa.hash.data__1')] }));
add('referenced-assertion-missing.png', 'a referenced assertion (c2pa.actions) removed from the store',
    edit(v1(), (tree) => {
      const store = child(activeManifest(tree), 'c2pa.assertions');
      store.children = store.children.filter((n) => n.label !== 'c2pa.actions');
    }));

// The signer's certificate.
add('eku-server-auth.png', 'signer EKU serverAuth only', v1({ who: leaf('server-auth', 'server_auth') }));
add('no-eku.png', 'signer without the extendedKeyUsage extension', v1({ who: leaf('no-eku', 'no_eku') }));
add('no-key-usage.png', 'signer without the keyUsage extension', v1({ who: leaf('no-key-usage', 'no_key_usage') }));
add('key-usage-non-repudiation.png', 'signer keyUsage nonRepudiation only (no digitalSignature)',
    v1({ who: leaf('non-repudiation', 'non_repudiation_only') }));
add('leaf-is-ca.png', 'signer certificate with basicConstraints CA:true',
    v1({ who: leaf('ca-leaf', 'ca_leaf') }));
add('untrusted-chain.png', 'signer under a root that the anchors do not hold',
    v1({ who: leaf('stranger', 'signer', { of: other }) }));
add('self-signed-signer.png', 'a self-signed signer certificate, alone in x5chain',
    v1({ who: leaf('self-signed', 'signer', { selfSigned: true }) }));
add('chain-without-intermediate.png', 'x5chain holding the signer only, without its intermediate',
    v1({ who: { key: good.key, chain: [good.chain[0]] } }));
add('not-yet-valid.png', 'signer valid from 2099 to 2100',
    v1({ who: leaf('not-yet-valid', 'signer', { start: '20990101000000Z', end: '21000101000000Z' }) }));
add('expired.png', 'signer valid from 2020 to 2021', v1({ who: expired }));

// Structure.
add('two-claims.png', 'the claim box twice in the manifest',
    v1({ manifest: ([a, c, s]) => [a, c, c, s] }));
add('two-signatures.png', 'the signature box twice in the manifest',
    v1({ manifest: ([a, c, s]) => [a, c, s, s] }));
const UNPROTECTED_CHAIN = { disagree: 'the chain belongs in the protected header, which the signature covers; '
                + 'the reference reader takes it from the unprotected one' };
add('x5chain-unprotected.png', 'the certificate chain (label 33) in the unprotected header, not the protected one',
    v1({ protectedHeader: (m) => new Map([[1, m.get(1)]]),
         unprotected: ({ who }) => new Map([[33, who.chain], ['pad', Buffer.alloc(PAD)]]) }),
    UNPROTECTED_CHAIN);
add('x5chain-unprotected-v2.png', 'the certificate chain in the unprotected header, of a v2 claim',
    v2({ protectedHeader: (m) => new Map([[1, m.get(1)]]),
         unprotected: ({ who }) => new Map([[33, who.chain], ['pad', Buffer.alloc(PAD)]]) }),
    UNPROTECTED_CHAIN);
add('x5chain-also-unprotected.png', 'a second certificate chain, of another root, in the unprotected header',
    ((stranger) => v1({ unprotected: () => new Map([[33, stranger.chain], ['pad', Buffer.alloc(PAD)]]) }))(
      leaf('stranger-2', 'signer', { of: other })));
add('signature-names-missing-box.png', 'the claim\'s signature field names a box that is not there',
    v1({ claim: (c) => ({ ...c, signature: 'self#jumbf=c2pa.signature2' }) }));
add('signature-names-assertion-store.png', 'the claim\'s signature field names the assertion store',
    v1({ claim: (c) => ({ ...c, signature: 'self#jumbf=c2pa.assertions' }) }));
add('box-length-0-store.png', 'the store superbox with length 0 (to the end)',
    edit(v1(), (tree) => { tree[0].length = 0; }));
add('box-length-0-signature.png', 'the signature superbox, last in the store, with length 0',
    edit(v1(), (tree) => { child(activeManifest(tree), 'c2pa.signature').length = 0; }));
add('box-length-1-claim.png', 'the claim\'s cbor box with length 1 and a 64-bit length',
    edit(v1(), (tree) => { cborOf(child(activeManifest(tree), 'c2pa.claim')).length = 1; }));
add('box-length-1-store.png', 'the store superbox with length 1 and a 64-bit length',
    edit(v1(), (tree) => { tree[0].length = 1; }));
add('signature-before-claim.png', 'the manifest\'s boxes in the order assertions, signature, claim',
    v1({ manifest: ([a, c, s]) => [a, s, c] }));
add('assertion-store-after-claim.png', 'the manifest\'s boxes in the order claim, assertions, signature',
    v1({ manifest: ([a, c, s]) => [c, a, s] }));
add('earlier-manifest-last.png', 'a store whose last (active) manifest is an earlier one without a hard binding',
    edit(v1({ earlierManifests: [earlierManifest(pki)], serial: 2 }), (tree) => {
      tree[0].children.push(tree[0].children.shift());
    }));

// Bit flips, after signing.
add('flip-claim.png', 'a bit flipped in the claim (its title)', flipInStore(v1(), 'Signed test image', 16));
add('flip-signature.png', 'a bit flipped in the signature value',
    edit(v1(), (tree) => cose(tree, (value) => { value[3][10] ^= 0x01; })));
add('flip-certificate.png', 'a bit flipped in the signer certificate\'s signature (protected header)',
    edit(v1(), (tree) => cose(tree, (value) => {
      const header = decode(value[0]);
      const leafDer = header.get(33)[0];
      leafDer[leafDer.length - 5] ^= 0x01;
      value[0] = encode(header);
    })));
add('flip-assertion.png', 'a bit flipped in a referenced assertion (the actions\' software agent)',
    flipInStore(v1(), 'Example Painter 1.0', 4));
add('flip-data-hash.png', 'a bit flipped in the data hash assertion\'s hash value',
    edit(v1(), (tree) => { const p = cborOf(hashAssertion(tree)).payload; p[p.length - 20] ^= 0x01; }));
add('flip-image-data.png', 'a bit flipped in the image data (the IDAT CRC mended)',
    ((signed) => { const b = flip(signed, idatAt(signed) + 8 + 30); fixCrc(b, idatAt(b)); return b; })(v1()));
add('flip-store-uuid.png', 'a bit flipped in the store superbox\'s type UUID',
    flipInStore(v1(), 'jumdc2pa', 7));
add('flip-claim-uuid.png', 'a bit flipped in the claim superbox\'s type UUID',
    edit(v1(), (tree) => { child(activeManifest(tree), 'c2pa.claim').description[3] ^= 0x01; }));
add('flip-store-label.png', 'the store superbox labelled c2pb', flipInStore(v1(), 'c2pa\0', 3, 0x03));
add('flip-crc.png', 'the caBX chunk\'s CRC wrong',
    (() => { const b = v1(); const at = cabxAt(b); return flip(b, at + 8 + b.readUInt32BE(at)); })(),
    { disagree: 'a caBX chunk whose CRC is wrong cannot be told from a damaged one: malformed here; '
                + 'the reference reader does not check the CRC' });
add('claim-not-cbor.png', 'the claim\'s first byte made a CBOR break code (the signature then fails too)',
    edit(v1(), (tree) => { cborOf(child(activeManifest(tree), 'c2pa.claim')).payload[0] = 0xff; }));

// Algorithms.
add('cose-alg-mismatch.png', 'COSE alg PS256 over an ES256 signature by a P-256 key',
    v1({ protectedHeader: (m) => m.set(1, -37) }));
add('cose-alg-unknown.png', 'COSE alg -65535', v1({ protectedHeader: (m) => m.set(1, -65535) }));
add('data-hash-md5.png', 'the data hash made with MD5', v1({ dataHash: { alg: 'md5' } }));
add('hashed-uri-unknown-alg.png', 'a hashed URI whose alg is sha3-999',
    v1({ references: (list) => list.map((r, i) => (i === 0 ? { ...r, alg: 'sha3-999' } : r)) }));
add('claim-alg-unknown.png', 'the claim\'s alg sha3-999', v1({ claim: (c) => ({ ...c, alg: 'sha3-999' }) }));

// Truncations.
add('truncated-signature.png', 'the signature value cut to its first 32 bytes',
    edit(v1(), (tree) => cose(tree, (value) => { value[3] = value[3].subarray(0, 32); })));
add('truncated-claim.png', 'the claim\'s CBOR cut in half',
    edit(v1(), (tree) => {
      const c = cborOf(child(activeManifest(tree), 'c2pa.claim'));
      c.payload = c.payload.subarray(0, c.payload.length >> 1);
    }));
add('truncated-store.png', 'the caBX chunk cut by 100 bytes (the store box says more than the chunk holds)',
    (() => { const b = v1(); const { length } = storeOf(b);
             return withStore(b, b.subarray(cabxAt(b) + 8, cabxAt(b) + 8 + length - 100)); })());
add('truncated-in-image-data.png', 'the file ends in the middle of the image data',
    (() => { const b = v1(); return b.subarray(0, idatAt(b) + 40); })());
add('truncated-without-iend.png', 'the file ends after the image data (no IEND)',
    (() => { const b = v1(); return b.subarray(0, b.length - 12); })());

// Data hash exclusions.
add('exclusion-overlap.png', 'data hash exclusions that overlap (a second one inside the caBX chunk)',
    v1({ dataHash: { exclusions: (all) => [all[0], { start: all[0].start + 8, length: 16 }] } }),
    { disagree: 'overlapping exclusions are refused here; the reference reader takes their union '
                + 'and notes additionalExclusionsPresent' });
add('exclusion-past-end.png', 'a data hash exclusion that runs from the IEND chunk past the end of the file',
    v1({ dataHash: { exclusions: (all, size) => [...all, { start: size - 12, length: 4096 }] } }));
add('exclusion-beyond-end.png', 'a data hash exclusion that starts after the end of the file',
    v1({ dataHash: { exclusions: (all, size) => [...all, { start: size + 100, length: 10 }] } }));
add('exclusion-covers-image-data.png', 'a data hash exclusion that leaves the image data out as well',
    v1({ excludeImageData: true }),
    { disagree: 'a data hash that leaves out more than the caBX chunk binds less than the image: '
                + 'invalid here, only noted (additionalExclusionsPresent) by the reference reader' });
add('exclusion-short.png', 'the exclusion one byte shorter than the caBX chunk (its CRC hashed)',
    v1({ dataHash: { exclusions: (all) => [{ start: all[0].start, length: all[0].length - 1 }] } }));

// RFC 3161 time-stamps in the unprotected header.
add('tst-v1-valid.png', 'sigTst of the test TSA (v1 claim), over CounterSignature(claim)',
    v1({ unprotected: stamped('sigTst') }));
add('tst-v2-valid.png', 'sigTst2 of the test TSA (v2 claim), over CounterSignature(signature)',
    v2({ unprotected: stamped('sigTst2') }));
add('tst-v1-token-only.png', 'sigTst whose val is the TimeStampToken, not the TimeStampResp',
    v1({ unprotected: stamped('sigTst', { token: true }) }));
add('tst-v2-token-only.png', 'sigTst2 whose val is the TimeStampToken, not the TimeStampResp',
    v2({ unprotected: stamped('sigTst2', { token: true }) }));
add('tst-v1-other-data.png', 'sigTst over other data (the v2 imprint, over the signature)',
    v1({ unprotected: stamped('sigTst', { over: imprinted.sigTst2 }) }));
add('tst-v2-other-data.png', 'sigTst2 over other data (the v1 imprint, over the claim)',
    v2({ unprotected: stamped('sigTst2', { over: imprinted.sigTst }) }));
add('tst-v2-bit-flip.png', 'a bit flipped in the TSA\'s signature of a sigTst2 token',
    edit(v2({ unprotected: stamped('sigTst2') }), (tree) => cose(tree, (value) => {
      const val = value[1].get('sigTst2').get('tstTokens')[0].get('val');
      val[val.length - 10] ^= 0x01;
    })));
add('tst-v1-imprint-flip.png', 'a bit flipped in the message imprint of a sigTst token',
    edit(v1({ unprotected: stamped('sigTst') }), (tree) => cose(tree, (value) => {
      const val = value[1].get('sigTst').get('tstTokens')[0].get('val');
      const at = val.indexOf(Buffer.from('0420', 'hex'), val.indexOf(OID.tstInfo)) + 2;
      val[at + 5] ^= 0x01;
    })));
add('tst-untrusted-tsa.png', 'sigTst2 of a TSA under a root that the anchors do not hold',
    v2({ unprotected: stamped('sigTst2', { tsa: otherTsa }) }));
add('tst-tsa-expired.png', 'sigTst2 of now by a TSA whose certificate ended in 2020',
    v2({ unprotected: stamped('sigTst2', { tsa: expiredTsa }) }));
add('tst-sigtst-on-v2-claim.png', 'a v1 time-stamp (sigTst, over the claim) on a v2 claim',
    v2({ unprotected: stamped('sigTst') }));
add('tst-sigtst2-on-v1-claim.png', 'a v2 time-stamp (sigTst2, over the signature) on a v1 claim',
    v1({ unprotected: stamped('sigTst2') }));
add('tst-malformed.png', 'sigTst2 whose val is not DER', v2({
  unprotected: () => new Map([['sigTst2', { tstTokens: [{ val: Buffer.from('not a time-stamp') }] }],
                              ['pad', Buffer.alloc(PAD)]]) }));
add('tst-two-tokens.png', 'sigTst2 holding two tokens', v2({
  unprotected: (signed) => new Map([['sigTst2', { tstTokens: [
    { val: stamp(tsa, imprinted.sigTst2(signed)) }, { val: stamp(tsa, imprinted.sigTst2(signed)) }] }],
    ['pad', Buffer.alloc(PAD)]]) }));
add('tst-v1-forged-v2-valid.png', 'sigTst over other data beside a valid sigTst2', v2({
  unprotected: (signed) => new Map([
    ['sigTst', { tstTokens: [{ val: stamp(tsa, Buffer.from('other data')) }] }],
    ['sigTst2', { tstTokens: [{ val: stamp(tsa, imprinted.sigTst2(signed)) }] }],
    ['pad', Buffer.alloc(PAD)]]) }));
add('tst-now-expired-signer.png', 'a time-stamp of now (2027) for a signer valid 2020 to 2021',
    v2({ who: expired, unprotected: stamped('sigTst2') }));
add('tst-now-not-yet-valid-signer.png', 'a time-stamp of now for a signer valid from 2099',
    v2({ who: leaf('not-yet-valid-2', 'signer', { start: '20990101000000Z', end: '21000101000000Z' }),
         unprotected: stamped('sigTst2') }));
add('tst-inside-validity-expired-signer.png',
    'a trusted time-stamp of 2020-06-01 for a signer valid 2020 to 2021 (expired now)',
    v2({ who: expired, unprotected: stamped('sigTst2', { at: new Date('2020-06-01T12:00:00Z') }) }));
add('tst-v1-inside-validity-expired-signer.png',
    'a trusted sigTst of 2020-06-01 for a signer valid 2020 to 2021 (expired now)',
    v1({ who: expired, unprotected: stamped('sigTst', { at: new Date('2020-06-01T12:00:00Z') }) }));
add('tst-forged-inside-validity-expired-signer.png',
    'a time-stamp of 2020-06-01 over other data, for a signer valid 2020 to 2021 (expired now)',
    v2({ who: expired, unprotected: stamped('sigTst2', { over: imprinted.sigTst,
                                                           at: new Date('2020-06-01T12:00:00Z') }) }));
add('tst-bit-flip-inside-validity-expired-signer.png',
    'a time-stamp of 2020-06-01 whose TSA signature has a bit flipped, for a signer expired now',
    edit(v2({ who: expired, unprotected: stamped('sigTst2', { at: new Date('2020-06-01T12:00:00Z') }) }),
         (tree) => cose(tree, (value) => {
           const val = value[1].get('sigTst2').get('tstTokens')[0].get('val');
           val[val.length - 10] ^= 0x01;
         })));
add('tst-before-validity.png', 'a trusted time-stamp of 2019-06-01 for a signer valid from 2020 (expired now)',
    v2({ who: expired, unprotected: stamped('sigTst2', { at: new Date('2019-06-01T12:00:00Z') }) }));
add('tst-untrusted-inside-validity-expired-signer.png',
    'an untrusted TSA\'s time-stamp of 2020-06-01 for a signer expired now',
    v2({ who: expired, unprotected: stamped('sigTst2', { tsa: otherTsa, at: new Date('2020-06-01T12:00:00Z') }) }));

fs.writeFileSync(path.join(out, 'manifest.json'),
                 JSON.stringify({ anchors: 'ROOT.pem', cases }, null, 1) + '\n');
pki.remove();
other.remove();
console.log(`${cases.length} cases in ${out}`);
