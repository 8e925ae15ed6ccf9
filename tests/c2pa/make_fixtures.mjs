// Writes the signed images of tests/fixtures/credentials/: small PNGs carrying a
// manifest store in a caBX chunk, signed with a test PKI made here with openssl
// (root -> intermediate -> signer, one signer per algorithm), and the damaged
// variants the credential tests read. Most stores are built box by box with
// cbor-x and node:crypto, so that every byte the tests rely on is chosen here;
// writer-ps256-v2.png is written by the independent TypeScript writer instead.
// read_reference.mjs has the reference reader read them back.
//
// Usage (its packages first: npm ci in this directory):
//   node make_fixtures.mjs [OUTPUT_DIRECTORY]
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { Encoder, Tag } from 'cbor-x';
import { X509Certificate } from '@peculiar/x509';
import { PNG } from '@trustnxt/c2pa-ts/asset';
import { LocalSigner } from '@trustnxt/c2pa-ts/cose';
import { ActionAssertion, ClaimVersion, DataHashAssertion, ManifestStore }
  from '@trustnxt/c2pa-ts/manifest';

const here = path.dirname(new URL(import.meta.url).pathname);
const out = path.resolve(process.argv[2] || path.join(here, '..', 'fixtures', 'credentials'));
fs.mkdirSync(out, { recursive: true });
const cbor = new Encoder({ useRecords: false, mapsAsObjects: true, useTag259ForMaps: false,
                           tagUint8Array: false, variableMapSize: true });
const encode = (value) => Buffer.from(cbor.encode(value));

// --- Test PKI ------------------------------------------------------------------
const pki = fs.mkdtempSync(path.join(os.tmpdir(), 'credential-pki-'));
const openssl = (...args) => execFileSync('openssl', args, { cwd: pki, stdio: 'pipe' });
const extensions = path.join(pki, 'ext.cnf');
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
`);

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

makeKey('root', 'p256');
certify('root', '/O=Example Org/CN=Example Test Root', null, 'ca', 36500);
makeKey('intermediate', 'p256');
certify('intermediate', '/O=Example Org/CN=Example Test Intermediate', 'root', 'ca', 36500);
fs.copyFileSync(path.join(pki, 'root.pem'), path.join(out, 'trust-anchor.pem'));

const derOf = (name) => {
  const pem = fs.readFileSync(path.join(pki, `${name}.pem`), 'utf8');
  return Buffer.from(pem.replace(/-----[^-]+-----|\s/g, ''), 'base64');
};

// --- Signers -----------------------------------------------------------------
const algorithms = {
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

const signers = {};
function signer(alg, options = {}) {
  const name = `signer-${alg.toLowerCase()}${options.expired ? '-expired' : ''}`;
  if (!signers[name]) {
    makeKey(name, algorithms[alg].key);
    if (options.expired) {
      // A validity period that ended long ago, set through openssl ca's dates.
      const db = path.join(pki, 'index.txt');
      fs.writeFileSync(db, '');
      fs.writeFileSync(path.join(pki, 'ca.cnf'), `[ca]
default_ca=test
[test]
database=${db}
new_certs_dir=${pki}
serial=${path.join(pki, 'ca.serial')}
default_md=sha256
policy=anything
unique_subject=no
[anything]
O=optional
CN=supplied
`);
      fs.writeFileSync(path.join(pki, 'ca.serial'), '1000\n');
      openssl('req', '-new', '-key', `${name}.key`, '-subj',
              '/O=Example Org/CN=Example Expired Signer', '-out', `${name}.csr`);
      openssl('ca', '-batch', '-config', 'ca.cnf', '-cert', 'intermediate.pem', '-keyfile',
              'intermediate.key', '-in', `${name}.csr`, '-out', `${name}.pem`, '-notext',
              '-startdate', '20200101000000Z', '-enddate', '20210101000000Z',
              '-extfile', extensions, '-extensions', 'signer');
    } else {
      certify(name, `/O=Example Org/CN=Example ${alg} Signer`, 'intermediate', 'signer', 36500);
    }
    signers[name] = {
      key: crypto.createPrivateKey(fs.readFileSync(path.join(pki, `${name}.key`))),
      chain: [derOf(name), derOf('intermediate')],
    };
  }
  return signers[name];
}

// --- JUMBF ---------------------------------------------------------------------
const uuid = (hex) => Buffer.from(hex.replace(/-/g, ''), 'hex');
const C2PA_SUFFIX = '00110010800000AA00389B71';
const TYPES = {
  store: uuid('63327061' + C2PA_SUFFIX),
  manifest: uuid('63326D61' + C2PA_SUFFIX),
  assertions: uuid('63326173' + C2PA_SUFFIX),
  claim: uuid('6332636C' + C2PA_SUFFIX),
  signature: uuid('63326373' + C2PA_SUFFIX),
  cbor: uuid('63626F72' + C2PA_SUFFIX),
  json: uuid('6A736F6E' + C2PA_SUFFIX),
  embedded: uuid('40CB0C32BB8A489DA70B2AD6F47F4369'),
};

function box(type, payload) {
  const header = Buffer.alloc(8);
  header.writeUInt32BE(8 + payload.length, 0);
  header.write(type, 4, 'latin1');
  return Buffer.concat([header, payload]);
}
function description(type, label) {
  return box('jumd', Buffer.concat([type, Buffer.from([0x03]), Buffer.from(label + '\0')]));
}
const superbox = (type, label, contents) =>
  box('jumb', Buffer.concat([description(type, label), ...contents]));
const cborAssertion = (label, value) =>
  superbox(TYPES.cbor, label, [box('cbor', encode(value))]);
function thumbnailAssertion(label, media, bytes) {
  return superbox(TYPES.embedded, label, [
    box('bfdb', Buffer.concat([Buffer.from([0x00]), Buffer.from(media + '\0')])),
    box('bidb', bytes),
  ]);
}
// A hashed reference covers the assertion's superbox after its own header.
const boxHash = (superboxBytes) =>
  crypto.createHash('sha256').update(superboxBytes.subarray(8)).digest();

// --- PNG -----------------------------------------------------------------------
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const typed = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(typed));
  return Buffer.concat([length, typed, crc]);
}
function ihdr(width, height) {
  const data = Buffer.alloc(13);
  data.writeUInt32BE(width, 0);
  data.writeUInt32BE(height, 4);
  data[8] = 8;
  data[9] = 2;
  return chunk('IHDR', data);
}
function pixels(width, height, seed) {
  const rows = [];
  for (let y = 0; y < height; ++y) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width * 3; ++x)
      row[1 + x] = (x * 7 + y * 13 + seed) & 0xff;
    rows.push(row);
  }
  return zlib.deflateSync(Buffer.concat(rows));
}
const image = pixels(16, 16, 1);
const thumbnail = Buffer.concat([PNG_SIGNATURE, ihdr(4, 4), chunk('IDAT', pixels(4, 4, 9)),
                                 chunk('IEND', Buffer.alloc(0))]);

// The file with the caBX data in its place: before the image data or after it;
// a second store, when given, stands after the image data.
function layout(store, afterImage, secondStore, excludeImageData) {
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

const SOURCE_TYPES = 'http://cv.iptc.org/newscodes/digitalsourcetype/';
const MANIFEST_LABEL = (n) => `urn:uuid:0f4c2a3e-5b6d-4e7f-8091-a2b3c4d5e6${n.toString(16).padStart(2, '0')}`;

// Builds the whole store for one manifest, the data hash taken over the file as
// finally laid out. The claim is signed last, over its final bytes.
function build(options) {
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

  const assemble = (hashValue, exclusion) => {
    const assertions = [];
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
      name: 'jumbf manifest', alg: 'sha256', hash: hashValue, pad: Buffer.alloc(0),
    }));
    const labels = assertions.map((a) => a.subarray(8 + 8 + 17).toString('latin1').split('\0')[0]);
    const references = assertions.map((a, i) => ({
      url: `self#jumbf=c2pa.assertions/${labels[i]}`, hash: boxHash(a),
    }));
    if (options.wrongAssertionHash)
      references[0].hash = Buffer.from(references[0].hash).fill(0x5a, 0, 4);
    const claim = version === 2
      ? { instanceID: 'xmp.iid:signed-0001',
          claim_generator_info: { name: 'Example Painter', version: '2.4' },
          signature: 'self#jumbf=c2pa.signature', created_assertions: references,
          'dc:title': 'Signed test image', alg: 'sha256' }
      : { claim_generator: 'Example Painter/1.0', 'dc:title': 'Signed test image',
          'dc:format': 'image/png', instanceID: 'xmp.iid:signed-0001',
          signature: 'self#jumbf=c2pa.signature', assertions: references, alg: 'sha256' };
    const claimBytes = encode(claim);
    const who = signer(alg, { expired: options.expired });
    const protectedHeader = encode(new Map([[1, algorithms[alg].cose],
                                            [33, who.chain.length === 1 ? who.chain[0] : who.chain]]));
    const toBeSigned = encode(['Signature1', protectedHeader, Buffer.alloc(0), claimBytes]);
    let signatureValue = algorithms[alg].sign(who.key, toBeSigned);
    if (options.corruptSignature) {
      signatureValue = Buffer.from(signatureValue);
      signatureValue[signatureValue.length >> 1] ^= 0x01;
    }
    const cose = new Tag([protectedHeader, new Map(), null, signatureValue], 18);
    const label = MANIFEST_LABEL(options.serial || 1);
    const manifest = superbox(TYPES.manifest, label, [
      superbox(TYPES.assertions, 'c2pa.assertions', assertions),
      superbox(TYPES.claim, version === 2 ? 'c2pa.claim.v2' : 'c2pa.claim', [box('cbor', claimBytes)]),
      superbox(TYPES.signature, 'c2pa.signature', [box('cbor', encode(cose))]),
    ]);
    return superbox(TYPES.store, 'c2pa', [...(options.earlierManifests || []), manifest]);
  };

  // The exclusion's own numbers change the store's size: settle them first.
  let exclusion = { start: 0, length: 0 };
  let store;
  const second = options.secondStore;
  for (let round = 0; round < 4; ++round) {
    store = assemble(Buffer.alloc(32), exclusion);
    const laid = layout(store, options.afterImage, second, options.excludeImageData);
    if (JSON.stringify(laid.exclusions) === JSON.stringify(exclusion.all))
      break;
    exclusion = { start: laid.start, length: laid.length, all: laid.exclusions };
  }
  const draft = layout(store, options.afterImage, second, options.excludeImageData).bytes;
  const digest = crypto.createHash('sha256');
  let at = 0;
  for (const e of exclusion.all) {
    digest.update(draft.subarray(at, e.start));
    at = e.start + e.length;
  }
  store = assemble(digest.update(draft.subarray(at)).digest(), exclusion);
  return layout(store, options.afterImage, second, options.excludeImageData);
}

// A manifest that an earlier editor left, referenced by nothing: stores keep the
// history, and the last manifest is the active one.
function earlierManifest() {
  const assertions = [cborAssertion('c2pa.actions', { actions: [{ action: 'c2pa.created',
    digitalSourceType: SOURCE_TYPES + 'digitalCapture' }] })];
  const claimBytes = encode({ claim_generator: 'Earlier Tool/0.1', 'dc:format': 'image/png',
    instanceID: 'xmp.iid:earlier', signature: 'self#jumbf=c2pa.signature', alg: 'sha256',
    assertions: [{ url: 'self#jumbf=c2pa.assertions/c2pa.actions', hash: boxHash(assertions[0]) }] });
  const who = signer('PS256');
  const protectedHeader = encode(new Map([[1, algorithms.PS256.cose], [33, who.chain]]));
  const toBeSigned = encode(['Signature1', protectedHeader, Buffer.alloc(0), claimBytes]);
  const cose = new Tag([protectedHeader, new Map(), null, algorithms.PS256.sign(who.key, toBeSigned)], 18);
  return superbox(TYPES.manifest, MANIFEST_LABEL(0), [
    superbox(TYPES.assertions, 'c2pa.assertions', assertions),
    superbox(TYPES.claim, 'c2pa.claim', [box('cbor', claimBytes)]),
    superbox(TYPES.signature, 'c2pa.signature', [box('cbor', encode(cose))]),
  ]);
}

const write = (name, bytes) => fs.writeFileSync(path.join(out, name), bytes);
const CABX = Buffer.from('caBX', 'latin1');
// Offset of the first caBX chunk's length field.
const cabxAt = (bytes) => bytes.indexOf(CABX) - 4;
function fixCrc(bytes, at) {
  const length = bytes.readUInt32BE(at);
  bytes.writeUInt32BE(zlib.crc32(bytes.subarray(at + 4, at + 8 + length)), at + 8 + length);
}

for (const [name, options] of Object.entries({
  'es256-v1.png': { alg: 'ES256', claimVersion: 1, ingredient: true, thumbnail: true, extraAssertion: true },
  'es384-v1.png': { alg: 'ES384', claimVersion: 1 },
  'es512-v2.png': { alg: 'ES512', claimVersion: 2 },
  'ps256-v2.png': { alg: 'PS256', claimVersion: 2, ingredient: true, sourceType: 'digitalCapture' },
  'ps384-v1.png': { alg: 'PS384', claimVersion: 1 },
  'ps512-v2.png': { alg: 'PS512', claimVersion: 2 },
  'ed25519-v2.png': { alg: 'Ed25519', claimVersion: 2, thumbnail: true },
  'after-image.png': { alg: 'ES256', claimVersion: 2, afterImage: true },
  'bad-signature.png': { alg: 'ES256', claimVersion: 1, corruptSignature: true },
  'assertion-changed.png': { alg: 'ES256', claimVersion: 1, wrongAssertionHash: true },
  'expired.png': { alg: 'ES256', claimVersion: 1, expired: true },
  'two-manifests.png': { alg: 'PS256', claimVersion: 1, earlierManifests: [earlierManifest()], serial: 2 },
  // A second caBX whose bytes the data hash excludes too: only the second store
  // itself makes the image invalid.
  'second-store-excluded.png': { alg: 'ES256', claimVersion: 1,
    secondStore: superbox(TYPES.store, 'c2pa', []) },
  // A data hash that leaves the image data out as well as the store: its hash
  // matches, but it binds nothing of the image.
  'image-data-excluded.png': { alg: 'ES256', claimVersion: 1, excludeImageData: true },
}))
  write(name, build(options).bytes);

// A pixel byte changed: the image data no longer hashes to the claim's value.
{
  const bytes = Buffer.from(build({ alg: 'ES256', claimVersion: 1 }).bytes);
  const idat = bytes.indexOf(Buffer.from('IDAT')) - 4;
  bytes[idat + 8 + 20] ^= 0x10;
  fixCrc(bytes, idat);
  write('pixel-changed.png', bytes);
}
// The store's outer box declares more bytes than the chunk holds (CRC right).
{
  const bytes = Buffer.from(build({ alg: 'ES256', claimVersion: 1 }).bytes);
  const at = cabxAt(bytes);
  bytes.writeUInt32BE(bytes.readUInt32BE(at + 8) + 100, at + 8);
  fixCrc(bytes, at);
  write('truncated-box.png', bytes);
}
// The file ends in the middle of the caBX data.
{
  const bytes = build({ alg: 'ES256', claimVersion: 1 }).bytes;
  write('ends-in-store.png', bytes.subarray(0, cabxAt(bytes) + 8 + 200));
}
// The caBX CRC does not match its data.
{
  const bytes = Buffer.from(build({ alg: 'ES256', claimVersion: 1 }).bytes);
  const at = cabxAt(bytes);
  bytes[at + 8 + bytes.readUInt32BE(at) + 1] ^= 0xff;
  write('bad-crc.png', bytes);
}
// Two caBX chunks: the same store twice, before the image data.
{
  const bytes = build({ alg: 'ES256', claimVersion: 1 }).bytes;
  const at = cabxAt(bytes);
  const cabx = bytes.subarray(at, at + 12 + bytes.readUInt32BE(at));
  write('two-stores.png', Buffer.concat([bytes.subarray(0, at), cabx, bytes.subarray(at)]));
}
// Not a manifest store at all: CBOR garbage in a box of the right type.
{
  const store = superbox(TYPES.store, 'c2pa', [
    superbox(TYPES.manifest, MANIFEST_LABEL(3), [
      superbox(TYPES.claim, 'c2pa.claim', [box('cbor', Buffer.from([0xbf, 0x61, 0x61, 0x5f, 0x41]))]),
    ]),
  ]);
  write('malformed-claim.png', layout(store, false).bytes);
}
// The unsigned image signed by the independent writer: PS256, a v2 claim, its own
// labels, padding and box layout. Its signer is the PS256 one, under the same root.
{
  signer('PS256');
  openssl('pkcs8', '-topk8', '-nocrypt', '-in', 'signer-ps256.key', '-outform', 'DER',
          '-out', 'signer-ps256.pk8');
  const pem = (name) => new X509Certificate(fs.readFileSync(path.join(pki, `${name}.pem`), 'utf8'));
  const unsigned = Buffer.concat([PNG_SIGNATURE, ihdr(16, 16), chunk('IDAT', image),
                                  chunk('IEND', Buffer.alloc(0))]);
  const asset = new PNG(new Uint8Array(unsigned));
  const who = new LocalSigner(new Uint8Array(fs.readFileSync(path.join(pki, 'signer-ps256.pk8'))),
                              algorithms.PS256.cose, pem('signer-ps256'), [pem('intermediate')]);
  const store = new ManifestStore();
  const manifest = store.createManifest({ claimVersion: ClaimVersion.V2, assetFormat: 'image/png',
    instanceID: 'xmp.iid:writer-0001', defaultHashAlgorithm: 'SHA-256', signer: who });
  const dataHash = DataHashAssertion.create('SHA-256');
  manifest.addAssertion(dataHash);
  const actions = new ActionAssertion();
  actions.actions = [{ action: 'c2pa.created', digitalSourceType:
    SOURCE_TYPES + 'compositeWithTrainedAlgorithmicMedia',
    softwareAgent: { name: 'Example Writer', version: '0.9' } }];
  manifest.addAssertion(actions);
  await asset.ensureManifestSpace(store.measureSize());
  await dataHash.updateWithAsset(asset);
  await manifest.sign(who);
  await asset.writeManifestJUMBF(store.getBytes());
  write('writer-ps256-v2.png', Buffer.from(await asset.getDataRange()));
}
fs.rmSync(pki, { recursive: true, force: true });
