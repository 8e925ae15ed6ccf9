// Writes the signed images of tests/fixtures/credentials/: small PNGs carrying a
// manifest store in a caBX chunk, signed with a test PKI made here with openssl
// (root -> intermediate -> signer, one signer per algorithm), and the damaged
// variants the credential tests read. Most stores are built box by box with
// cbor-x and node:crypto (credential_kit.mjs, shared with forge.mjs), so that
// every byte the tests rely on is chosen here;
// writer-ps256-v2.png is written by the independent TypeScript writer instead.
// read_reference.mjs has the reference reader read them back.
//
// Usage (its packages first: npm ci in this directory):
//   node make_fixtures.mjs [OUTPUT_DIRECTORY]
import fs from 'node:fs';
import path from 'node:path';
import { X509Certificate } from '@peculiar/x509';
import { PNG } from '@trustnxt/c2pa-ts/asset';
import { LocalSigner } from '@trustnxt/c2pa-ts/cose';
import { ActionAssertion, ClaimVersion, DataHashAssertion, ManifestStore }
  from '@trustnxt/c2pa-ts/manifest';
import { PNG_SIGNATURE, SOURCE_TYPES, MANIFEST_LABEL, TYPES, algorithms, box, build as buildWith,
         cabxAt, chunk, createPki, earlierManifest as earlierManifestOf, fixCrc, ihdr, image,
         layout, superbox } from './credential_kit.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const out = path.resolve(process.argv[2] || path.join(here, '..', 'fixtures', 'credentials'));
fs.mkdirSync(out, { recursive: true });

// The test PKI (credential_kit.mjs): root -> intermediate -> one signer per algorithm.
const pki = createPki();
const { openssl, signer } = pki;
fs.copyFileSync(path.join(pki.dir, 'root.pem'), path.join(out, 'trust-anchor.pem'));
const build = (options) => buildWith(pki, options);
const earlierManifest = () => earlierManifestOf(pki);

const write = (name, bytes) => fs.writeFileSync(path.join(out, name), bytes);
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
  const pem = (name) => new X509Certificate(fs.readFileSync(path.join(pki.dir, `${name}.pem`), 'utf8'));
  const unsigned = Buffer.concat([PNG_SIGNATURE, ihdr(16, 16), chunk('IDAT', image),
                                  chunk('IEND', Buffer.alloc(0))]);
  const asset = new PNG(new Uint8Array(unsigned));
  const who = new LocalSigner(new Uint8Array(fs.readFileSync(path.join(pki.dir, 'signer-ps256.pk8'))),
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
pki.remove();
