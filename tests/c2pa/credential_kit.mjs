// What make_fixtures.mjs and forge.mjs share: a test PKI made with openssl, the
// signers of every COSE algorithm, JUMBF boxes and CBOR written byte by byte, the
// PNG around them, and build(), which lays out one signed manifest store in a
// caBX chunk. build()'s hooks (all optional) let forge.mjs sign what an honest
// writer would not; without them it writes what make_fixtures.mjs always wrote.
// Also a JUMBF reader (parseBoxes, parseJumbf, serialize), for changing a signed
// store after the fact as an attacker would.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { Decoder, Encoder, Tag } from 'cbor-x';

export { Tag };
const cbor = new Encoder({ useRecords: false, mapsAsObjects: true, useTag259ForMaps: false,
                           tagUint8Array: false, variableMapSize: true });
export const encode = (value) => Buffer.from(cbor.encode(value));
// Maps decode to Map, so that integer keys (COSE headers) and their order survive.
const decoder = new Decoder({ useRecords: false, mapsAsObjects: false });
export const decode = (bytes) => decoder.decode(bytes);

// --- Test PKI ------------------------------------------------------------------
// Certificate profiles, by extension section: ca and signer are those of the
// fixtures; moreSections adds others (forge.mjs's mis-profiled signers). The
// root and the intermediate are valid for 100 years from now, or from `since`
// (YYYYMMDDHHMMSSZ) to 2126 when it is given.
export function createPki(moreSections = '', since = null) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'credential-pki-'));
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const extensions = path.join(dir, 'ext.cnf');
  fs.writeFileSync(extensions, `[ca]
basicConstraints=critical,CA:true
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
[signer]
basicConstraints=critical,CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=emailProtection
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
` + moreSections);

  function makeKey(name, kind) {
    const args = {
      p256: ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256'],
      p384: ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-384'],
      p521: ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-521'],
      rsa: ['-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048'],
      ed25519: ['-algorithm', 'ED25519'],
    }[kind];
    openssl('genpkey', ...args, '-out', `${name}.key`);
  }

  function certify(name, subject, issuer, section, days) {
    openssl('req', '-new', '-key', `${name}.key`, '-subj', subject, '-out', `${name}.csr`);
    const signBy = issuer ? ['-CA', `${issuer}.pem`, '-CAkey', `${issuer}.key`, '-CAcreateserial']
                          : ['-signkey', `${name}.key`];
    openssl('x509', '-req', '-in', `${name}.csr`, ...signBy, '-days', String(days), '-sha256',
            '-extfile', extensions, '-extensions', section, '-out', `${name}.pem`);
  }

  // A certificate with a validity period of its own (YYYYMMDDHHMMSSZ), through
  // openssl ca's dates; self-signed when there is no issuer.
  function certifyDated(name, subject, issuer, section, start, end) {
    const db = path.join(dir, 'index.txt');
    fs.writeFileSync(db, '');
    fs.writeFileSync(path.join(dir, 'ca.cnf'), `[ca]
default_ca=test
[test]
database=${db}
new_certs_dir=${dir}
serial=${path.join(dir, 'ca.serial')}
default_md=sha256
policy=anything
unique_subject=no
[anything]
O=optional
CN=supplied
`);
    if (!fs.existsSync(path.join(dir, 'ca.serial')))
      fs.writeFileSync(path.join(dir, 'ca.serial'), '1000\n');
    openssl('req', '-new', '-key', `${name}.key`, '-subj', subject, '-out', `${name}.csr`);
    const signBy = issuer ? ['-cert', `${issuer}.pem`, '-keyfile', `${issuer}.key`]
                          : ['-selfsign', '-keyfile', `${name}.key`];
    openssl('ca', '-batch', '-config', 'ca.cnf', ...signBy, '-in', `${name}.csr`,
            '-out', `${name}.pem`, '-notext', '-startdate', start, '-enddate', end,
            '-extfile', extensions, '-extensions', section);
  }

  const derOf = (name) => {
    const pem = fs.readFileSync(path.join(dir, `${name}.pem`), 'utf8');
    return Buffer.from(pem.replace(/-----[^-]+-----|\s/g, ''), 'base64');
  };
  const keyOf = (name) => crypto.createPrivateKey(fs.readFileSync(path.join(dir, `${name}.key`)));

  // The root and the intermediate every signer here is under.
  const ca = (name, subject, issuer) => (since
    ? certifyDated(name, subject, issuer, 'ca', since, '21260101000000Z')
    : certify(name, subject, issuer, 'ca', 36500));
  makeKey('root', 'p256');
  ca('root', '/O=Example Org/CN=Example Test Root', null);
  makeKey('intermediate', 'p256');
  ca('intermediate', '/O=Example Org/CN=Example Test Intermediate', 'root');

  const signers = {};
  function signer(alg, options = {}) {
    const name = `signer-${alg.toLowerCase()}${options.expired ? '-expired' : ''}`;
    if (!signers[name]) {
      makeKey(name, algorithms[alg].key);
      if (options.expired) {
        // A validity period that ended long ago.
        certifyDated(name, '/O=Example Org/CN=Example Expired Signer', 'intermediate', 'signer',
                     '20200101000000Z', '20210101000000Z');
      } else {
        certify(name, `/O=Example Org/CN=Example ${alg} Signer`, 'intermediate', 'signer', 36500);
      }
      signers[name] = { key: keyOf(name), chain: [derOf(name), derOf('intermediate')] };
    }
    return signers[name];
  }

  return { dir, openssl, extensions, makeKey, certify, certifyDated, derOf, keyOf, signer,
           remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// --- Signers -----------------------------------------------------------------
export const algorithms = {
  ES256: { cose: -7, key: 'p256', sign: (k, d) => crypto.sign('sha256', d, { key: k, dsaEncoding: 'ieee-p1363' }) },
  ES384: { cose: -35, key: 'p384', sign: (k, d) => crypto.sign('sha384', d, { key: k, dsaEncoding: 'ieee-p1363' }) },
  ES512: { cose: -36, key: 'p521', sign: (k, d) => crypto.sign('sha512', d, { key: k, dsaEncoding: 'ieee-p1363' }) },
  PS256: { cose: -37, key: 'rsa', sign: (k, d) => pss('sha256', k, d) },
  PS384: { cose: -38, key: 'rsa', sign: (k, d) => pss('sha384', k, d) },
  PS512: { cose: -39, key: 'rsa', sign: (k, d) => pss('sha512', k, d) },
  Ed25519: { cose: -8, key: 'ed25519', sign: (k, d) => crypto.sign(null, d, k) },
};
function pss(hash, key, data) {
  const digestLength = { sha256: 32, sha384: 48, sha512: 64 }[hash];
  return crypto.sign(hash, data, { key, padding: crypto.constants.RSA_PKCS1_PSS_PADDING,
                                   saltLength: digestLength });
}

// --- JUMBF ---------------------------------------------------------------------
const uuid = (hex) => Buffer.from(hex.replace(/-/g, ''), 'hex');
const C2PA_SUFFIX = '00110010800000AA00389B71';
export const TYPES = {
  store: uuid('63327061' + C2PA_SUFFIX),
  manifest: uuid('63326D61' + C2PA_SUFFIX),
  assertions: uuid('63326173' + C2PA_SUFFIX),
  claim: uuid('6332636C' + C2PA_SUFFIX),
  signature: uuid('63326373' + C2PA_SUFFIX),
  cbor: uuid('63626F72' + C2PA_SUFFIX),
  json: uuid('6A736F6E' + C2PA_SUFFIX),
  embedded: uuid('40CB0C32BB8A489DA70B2AD6F47F4369'),
};

export function box(type, payload) {
  const header = Buffer.alloc(8);
  header.writeUInt32BE(8 + payload.length, 0);
  header.write(type, 4, 'latin1');
  return Buffer.concat([header, payload]);
}
function description(type, label) {
  return box('jumd', Buffer.concat([type, Buffer.from([0x03]), Buffer.from(label + '\0')]));
}
export const superbox = (type, label, contents) =>
  box('jumb', Buffer.concat([description(type, label), ...contents]));
export const cborAssertion = (label, value) =>
  superbox(TYPES.cbor, label, [box('cbor', encode(value))]);
function thumbnailAssertion(label, media, bytes) {
  return superbox(TYPES.embedded, label, [
    box('bfdb', Buffer.concat([Buffer.from([0x00]), Buffer.from(media + '\0')])),
    box('bidb', bytes),
  ]);
}
// A hashed reference covers the assertion's superbox after its own header.
export const boxHash = (superboxBytes) =>
  crypto.createHash('sha256').update(superboxBytes.subarray(8)).digest();
// The label of an assertion superbox written by superbox().
export const labelOf = (superboxBytes) =>
  superboxBytes.subarray(8 + 8 + 17).toString('latin1').split('\0')[0];

// Reads a sequence of ISO BMFF boxes: { type, payload, header } each, with the
// 64-bit (length 1) and to-the-end (length 0) forms.
export function parseBoxes(bytes) {
  const boxes = [];
  for (let at = 0; at < bytes.length;) {
    let length = bytes.readUInt32BE(at);
    const type = bytes.subarray(at + 4, at + 8).toString('latin1');
    let header = 8;
    if (length === 1) {
      length = Number(bytes.readBigUInt64BE(at + 8));
      header = 16;
    } else if (length === 0) {
      length = bytes.length - at;
    }
    if (length < header || at + length > bytes.length)
      throw new Error(`box ${type} at ${at} runs past its parent`);
    boxes.push({ type, payload: Buffer.from(bytes.subarray(at + header, at + length)) });
    at += length;
  }
  return boxes;
}
// A JUMBF tree: a superbox is { type: 'jumb', uuid, label, description (the
// jumd payload), children }, any other box { type, payload }.
export function parseJumbf(bytes) {
  return parseBoxes(bytes).map(function node(b) {
    if (b.type !== 'jumb')
      return b;
    const [jumd, ...rest] = parseBoxes(b.payload);
    const label = jumd.payload.subarray(17).toString('latin1').split('\0')[0];
    return { type: 'jumb', uuid: jumd.payload.subarray(0, 16), label, description: jumd.payload,
             children: rest.map(node) };
  });
}
// Writes a tree back; a node's `length` (0 or 1) asks for that header form.
export function serialize(nodes) {
  return Buffer.concat(nodes.map((n) => {
    const payload = n.type === 'jumb'
      ? Buffer.concat([box('jumd', n.description), serialize(n.children)]) : n.payload;
    if (n.length === 1) {
      const header = Buffer.alloc(16);
      header.writeUInt32BE(1, 0);
      header.write(n.type, 4, 'latin1');
      header.writeBigUInt64BE(BigInt(16 + payload.length), 8);
      return Buffer.concat([header, payload]);
    }
    const bytes = box(n.type, payload);
    if (n.length === 0)
      bytes.writeUInt32BE(0, 0);
    return bytes;
  }));
}

// --- PNG -----------------------------------------------------------------------
export const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
export function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const typed = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(typed));
  return Buffer.concat([length, typed, crc]);
}
export function ihdr(width, height) {
  const data = Buffer.alloc(13);
  data.writeUInt32BE(width, 0);
  data.writeUInt32BE(height, 4);
  data[8] = 8;
  data[9] = 2;
  return chunk('IHDR', data);
}
export function pixels(width, height, seed) {
  const rows = [];
  for (let y = 0; y < height; ++y) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width * 3; ++x)
      row[1 + x] = (x * 7 + y * 13 + seed) & 0xff;
    rows.push(row);
  }
  return zlib.deflateSync(Buffer.concat(rows));
}
export const image = pixels(16, 16, 1);
const thumbnail = Buffer.concat([PNG_SIGNATURE, ihdr(4, 4), chunk('IDAT', pixels(4, 4, 9)),
                                 chunk('IEND', Buffer.alloc(0))]);

// The file with the caBX data in its place: before the image data or after it;
// a second store, when given, stands after the image data.
export function layout(store, afterImage, secondStore, excludeImageData) {
  const head = Buffer.concat([PNG_SIGNATURE, ihdr(16, 16),
                              chunk('tEXt', Buffer.from('Title\0Signed test image'))]);
  const cabx = chunk('caBX', store);
  const idat = chunk('IDAT', image);
  const iend = chunk('IEND', Buffer.alloc(0));
  const parts = afterImage ? [head, idat, cabx, iend] : [head, cabx, idat, iend];
  const start = afterImage ? head.length + idat.length : head.length;
  const exclusions = [{ start, length: cabx.length }];
  if (secondStore) {
    const second = chunk('caBX', secondStore);
    parts.splice(parts.length - 1, 0, second);
    exclusions.push({ start: head.length + cabx.length + idat.length, length: second.length });
  }
  if (excludeImageData)
    exclusions.push({ start: parts.slice(0, parts.indexOf(idat)).reduce((n, p) => n + p.length, 0),
                      length: idat.length });
  exclusions.sort((a, b) => a.start - b.start);
  return { bytes: Buffer.concat(parts), start, length: cabx.length, exclusions };
}

// The hash of a file less its exclusions, taken as a set of bytes left out:
// exclusions may overlap or run past the end.
export function dataHash(bytes, exclusions, alg = 'sha256') {
  const skip = new Uint8Array(bytes.length);
  for (const e of exclusions)
    skip.fill(1, Math.min(e.start, bytes.length), Math.min(e.start + e.length, bytes.length));
  const digest = crypto.createHash(alg);
  for (let at = 0; at < bytes.length;) {
    let end = at;
    while (end < bytes.length && skip[end] === skip[at])
      ++end;
    if (!skip[at])
      digest.update(bytes.subarray(at, end));
    at = end;
  }
  return digest.digest();
}

export const SOURCE_TYPES = 'http://cv.iptc.org/newscodes/digitalsourcetype/';
export const MANIFEST_LABEL = (n) => `urn:uuid:0f4c2a3e-5b6d-4e7f-8091-a2b3c4d5e6${n.toString(16).padStart(2, '0')}`;

// Builds the whole store for one manifest, the data hash taken over the file as
// finally laid out. The claim is signed last, over its final bytes.
// Hooks for forgeries (each optional):
//   who: { key, chain } signs instead of pki.signer(alg)
//   assertions(list, version) -> list: the assertion boxes, before they are referenced
//   dataHash: { alg, exclusions(settled, fileLength) -> exclusions }: the data
//     hash's algorithm, and exclusions other than the settled ones (the hash
//     follows them)
//   references(list) -> list: the claim's hashed URIs
//   claim(map) -> map: the claim before it is encoded
//   protectedHeader(Map) -> Map, unprotected({ claimBytes, protectedHeader,
//     signature }) -> Map: the COSE headers
//   signature(bytes) -> bytes: the signature value, once made
//   manifest([assertionStore, claim, signature]) -> list: the manifest's boxes
export function build(pki, options) {
  const alg = options.alg;
  const version = options.claimVersion;
  const actionsLabel = version === 2 ? 'c2pa.actions.v2' : 'c2pa.actions';
  const action = {
    action: 'c2pa.created',
    digitalSourceType: SOURCE_TYPES + (options.sourceType || 'trainedAlgorithmicMedia'),
    softwareAgent: version === 2 ? { name: 'Example Painter', version: '2.4' } : 'Example Painter 1.0',
    when: '2026-12-01T10:00:00Z',
  };
  const actions = version === 2 ? { actions: [action], allActionsIncluded: true } : { actions: [action] };
  const hashAlg = options.dataHash?.alg || 'sha256';

  const assemble = (hashValue, exclusion) => {
    let assertions = [];
    assertions.push(cborAssertion(actionsLabel, actions));
    if (options.ingredient) {
      const ingredient = version === 2
        ? { title: 'sketch.png', format: 'image/png', relationship: 'componentOf',
            instanceID: 'xmp.iid:sketch-0001' }
        : { 'dc:title': 'sketch.png', 'dc:format': 'image/png', relationship: 'parentOf',
            instanceID: 'xmp.iid:sketch-0001' };
      assertions.push(cborAssertion(version === 2 ? 'c2pa.ingredient.v3' : 'c2pa.ingredient',
                                    ingredient));
    }
    if (options.thumbnail)
      assertions.push(thumbnailAssertion('c2pa.thumbnail.claim.png', 'image/png', thumbnail));
    if (options.extraAssertion)
      assertions.push(cborAssertion('org.example.review', { reviewer: 'desk 4', score: 3 }));
    assertions.push(cborAssertion('c2pa.hash.data', {
      exclusions: exclusion.all || [{ start: exclusion.start, length: exclusion.length }],
      name: 'jumbf manifest', alg: hashAlg, hash: hashValue, pad: Buffer.alloc(0),
    }));
    if (options.assertions)
      assertions = options.assertions(assertions, version);
    const labels = assertions.map(labelOf);
    let references = assertions.map((a, i) => ({
      url: `self#jumbf=c2pa.assertions/${labels[i]}`, hash: boxHash(a),
    }));
    if (options.wrongAssertionHash)
      references[0].hash = Buffer.from(references[0].hash).fill(0x5a, 0, 4);
    if (options.references)
      references = options.references(references);
    let claim = version === 2
      ? { instanceID: 'xmp.iid:signed-0001',
          claim_generator_info: { name: 'Example Painter', version: '2.4' },
          signature: 'self#jumbf=c2pa.signature', created_assertions: references,
          'dc:title': 'Signed test image', alg: 'sha256' }
      : { claim_generator: 'Example Painter/1.0', 'dc:title': 'Signed test image',
          'dc:format': 'image/png', instanceID: 'xmp.iid:signed-0001',
          signature: 'self#jumbf=c2pa.signature', assertions: references, alg: 'sha256' };
    if (options.claim)
      claim = options.claim(claim);
    const claimBytes = encode(claim);
    const who = options.who || pki.signer(alg, { expired: options.expired });
    let protectedMap = new Map([[1, algorithms[alg].cose],
                                [33, who.chain.length === 1 ? who.chain[0] : who.chain]]);
    if (options.protectedHeader)
      protectedMap = options.protectedHeader(protectedMap, who);
    const protectedHeader = encode(protectedMap);
    const toBeSigned = encode(['Signature1', protectedHeader, Buffer.alloc(0), claimBytes]);
    let signatureValue = algorithms[alg].sign(who.key, toBeSigned);
    if (options.corruptSignature) {
      signatureValue = Buffer.from(signatureValue);
      signatureValue[signatureValue.length >> 1] ^= 0x01;
    }
    if (options.signature)
      signatureValue = options.signature(signatureValue);
    const unprotected = options.unprotected
      ? options.unprotected({ claimBytes, protectedHeader, signature: signatureValue, who })
      : new Map();
    const cose = new Tag([protectedHeader, unprotected, null, signatureValue], 18);
    const label = MANIFEST_LABEL(options.serial || 1);
    let boxes = [
      superbox(TYPES.assertions, 'c2pa.assertions', assertions),
      superbox(TYPES.claim, version === 2 ? 'c2pa.claim.v2' : 'c2pa.claim', [box('cbor', claimBytes)]),
      superbox(TYPES.signature, 'c2pa.signature', [box('cbor', encode(cose))]),
    ];
    if (options.manifest)
      boxes = options.manifest(boxes);
    const manifest = superbox(TYPES.manifest, label, boxes);
    return superbox(TYPES.store, 'c2pa', [...(options.earlierManifests || []), manifest]);
  };

  // The exclusion's own numbers change the store's size: settle them first.
  let exclusion = { start: 0, length: 0 };
  let store;
  const second = options.secondStore;
  const excluded = (laid) => (options.dataHash?.exclusions
    ? options.dataHash.exclusions(laid.exclusions, laid.bytes.length) : laid.exclusions);
  const placeholder = Buffer.alloc(crypto.createHash(hashAlg).digest().length);
  for (let round = 0; round < 4; ++round) {
    store = assemble(placeholder, exclusion);
    const laid = layout(store, options.afterImage, second, options.excludeImageData);
    if (JSON.stringify(excluded(laid)) === JSON.stringify(exclusion.all))
      break;
    exclusion = { start: laid.start, length: laid.length, all: excluded(laid) };
  }
  const draft = layout(store, options.afterImage, second, options.excludeImageData).bytes;
  store = assemble(dataHash(draft, exclusion.all, hashAlg), exclusion);
  const laid = layout(store, options.afterImage, second, options.excludeImageData);
  if (laid.bytes.length !== draft.length)
    throw new Error('the store changed its size after its data hash was taken');
  return laid;
}

// A manifest that an earlier editor left, referenced by nothing: stores keep the
// history, and the last manifest is the active one.
export function earlierManifest(pki) {
  const assertions = [cborAssertion('c2pa.actions', { actions: [{ action: 'c2pa.created',
    digitalSourceType: SOURCE_TYPES + 'digitalCapture' }] })];
  const claimBytes = encode({ claim_generator: 'Earlier Tool/0.1', 'dc:format': 'image/png',
    instanceID: 'xmp.iid:earlier', signature: 'self#jumbf=c2pa.signature', alg: 'sha256',
    assertions: [{ url: 'self#jumbf=c2pa.assertions/c2pa.actions', hash: boxHash(assertions[0]) }] });
  const who = pki.signer('PS256');
  const protectedHeader = encode(new Map([[1, algorithms.PS256.cose], [33, who.chain]]));
  const toBeSigned = encode(['Signature1', protectedHeader, Buffer.alloc(0), claimBytes]);
  const cose = new Tag([protectedHeader, new Map(), null, algorithms.PS256.sign(who.key, toBeSigned)], 18);
  return superbox(TYPES.manifest, MANIFEST_LABEL(0), [
    superbox(TYPES.assertions, 'c2pa.assertions', assertions),
    superbox(TYPES.claim, 'c2pa.claim', [box('cbor', claimBytes)]),
    superbox(TYPES.signature, 'c2pa.signature', [box('cbor', encode(cose))]),
  ]);
}

const CABX = Buffer.from('caBX', 'latin1');
// Offset of the first caBX chunk's length field.
export const cabxAt = (bytes) => bytes.indexOf(CABX) - 4;
export function fixCrc(bytes, at) {
  const length = bytes.readUInt32BE(at);
  bytes.writeUInt32BE(zlib.crc32(bytes.subarray(at + 4, at + 8 + length)), at + 8 + length);
}
