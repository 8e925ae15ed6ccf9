#!/usr/bin/env python3
"""The JSON record's provenance field on the signed images of
tests/fixtures/credentials/ (written by tests/c2pa/make_fixtures.mjs): the state
and status codes of every image, the decoded claim and assertions, trust anchors,
input that cannot be read twice, the text limit, and the other formats unchanged
by a caBX chunk. With --reference DIR, also the codes of the reference reader
(DIR/read_reference.mjs, its packages installed beside it) against tavelin's.

Usage: credentials_check.py TAVELIN FIXTURE_DIR CASE [--reference DIR]"""
import json
import glob
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from png_chunks import chunk, read_chunks  # noqa: E402

TAVELIN = FIXTURES = REFERENCE = None
SIGNED = ["es256-v1.png", "es384-v1.png", "es512-v2.png", "ps256-v2.png", "ps384-v1.png",
          "ps512-v2.png", "ed25519-v2.png", "after-image.png", "two-manifests.png",
          "writer-ps256-v2.png"]
GOOD = {"claimSignature.validated", "claimSignature.insideValidity", "signingCredential.untrusted",
        "assertion.hashedURI.match", "assertion.dataHash.match"}
# fixture: (state, the set of status codes)
OUTCOMES = {
    "bad-signature.png": ("invalid", GOOD - {"claimSignature.validated"}
                          | {"claimSignature.mismatch"}),
    "assertion-changed.png": ("invalid", GOOD | {"assertion.hashedURI.mismatch"}),
    "pixel-changed.png": ("invalid", GOOD - {"assertion.dataHash.match"}
                          | {"assertion.dataHash.mismatch"}),
    "expired.png": ("invalid", GOOD - {"claimSignature.insideValidity"}
                    | {"signingCredential.expired"}),
    "two-stores.png": ("invalid", GOOD - {"assertion.dataHash.match"}
                       | {"assertion.dataHash.mismatch", "tavelin.store.multiple"}),
    "second-store-excluded.png": ("invalid", GOOD | {"tavelin.store.multiple"}),
    # The data hash leaves the image data out too: it matches, and binds nothing.
    "image-data-excluded.png": ("invalid", GOOD | {"assertion.dataHash.additionalExclusionsPresent"}),
    "truncated-box.png": ("malformed", {"tavelin.store.malformed"}),
    # Found by the fuzzer: a signer certificate whose key OpenSSL cannot decode.
    "unreadable-key.png": ("invalid", GOOD - {"claimSignature.validated"}
                           | {"signingCredential.invalid"}),
    "malformed-claim.png": ("malformed", {"claim.cbor.invalid"}),
    "bad-crc.png": ("malformed", {"tavelin.store.crcMismatch"}),
}
OUTCOMES.update({name: ("valid", GOOD) for name in SIGNED})


def run(args, stdin=None, check=True):
    result = subprocess.run([TAVELIN] + args, stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, check=False)
    if check:
        assert result.returncode == 0, (args, result.stderr)
    return result


def record(name, *options):
    return json.loads(run(["--json"] + list(options) + [os.path.join(FIXTURES, name)]).stdout)


def codes(provenance):
    return {status["code"] for status in provenance["status"]}


class StatusCodes(unittest.TestCase):
    def test_every_fixture_has_its_state_and_codes(self):
        for name, (state, expected) in sorted(OUTCOMES.items()):
            with self.subTest(name=name):
                provenance = record(name)["provenance"]
                self.assertEqual(provenance["state"], state)
                self.assertEqual(codes(provenance), expected)

    def test_every_referenced_assertion_gets_a_code_of_its_own(self):
        provenance = record("es256-v1.png")["provenance"]
        urls = [s.get("url") for s in provenance["status"]
                if s["code"] == "assertion.hashedURI.match"]
        self.assertEqual(urls, provenance["claim"]["assertions"])
        self.assertEqual(len(urls), 5)

    def test_a_file_ending_inside_the_store_is_an_incomplete_record(self):
        result = run(["--json", os.path.join(FIXTURES, "ends-in-store.png")], check=False)
        self.assertEqual(result.returncode, 1)
        line = json.loads(result.stdout)
        self.assertFalse(line["complete"])
        self.assertNotIn("provenance", line)


class DecodedFields(unittest.TestCase):
    def test_v1_claim_with_ingredient_thumbnail_and_other_assertions(self):
        p = record("es256-v1.png")["provenance"]
        self.assertEqual(p["manifests"], 1)
        claim = p["claim"]
        self.assertEqual((claim["version"], claim["generator"], claim["format"],
                          claim["instance_id"], claim["title"]),
                         (1, "Example Painter/1.0", "image/png", "xmp.iid:signed-0001",
                          "Signed test image"))
        self.assertEqual(p["actions"], [{
            "action": "c2pa.created",
            "digital_source_type":
                "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia",
            "source_type_code": "trainedAlgorithmicMedia",
            "software_agent": {"name": "Example Painter 1.0"},
            "when": "2026-12-01T10:00:00Z"}])
        self.assertEqual(p["ingredients"], [{"title": "sketch.png", "format": "image/png",
                                             "relationship": "parentOf"}])
        self.assertEqual(p["other_assertions"], ["org.example.review"])
        self.assertEqual(p["thumbnail"]["format"], "image/png")
        # The thumbnail is a PNG of its own: its size is that of a whole datastream.
        self.assertGreater(p["thumbnail"]["size"], 57)
        self.assertEqual(p["signature"]["alg"], "ES256")
        self.assertFalse(p["signature"]["timestamp"])
        signer = p["signature"]["signer"]
        self.assertEqual(signer["subject"], "CN=Example ES256 Signer,O=Example Org")
        self.assertEqual(signer["issuer"], "CN=Example Test Intermediate,O=Example Org")
        self.assertLess(signer["not_before"], signer["not_after"])

    def test_the_exclusion_is_the_whole_cabx_chunk_where_it_stands(self):
        for name in ("es256-v1.png", "after-image.png"):
            with self.subTest(name=name):
                data = open(os.path.join(FIXTURES, name), "rb").read()
                at = data.index(b"caBX") - 4
                length = int.from_bytes(data[at:at + 4], "big") + 12
                exclusions = record(name)["provenance"]["data_hash"]["exclusions"]
                self.assertEqual(exclusions, [{"start": at, "length": length}])
        self.assertTrue(record("after-image.png")["credentials"]["after_image"])

    def test_v2_claim_generator_info_and_software_agent_map(self):
        p = record("ps256-v2.png")["provenance"]
        self.assertEqual((p["claim"]["version"], p["claim"]["generator"],
                          p["claim"]["generator_version"]), (2, "Example Painter", "2.4"))
        self.assertNotIn("format", p["claim"])
        action = p["actions"][0]
        self.assertEqual(action["software_agent"], {"name": "Example Painter", "version": "2.4"})
        self.assertEqual(action["source_type_code"], "digitalCapture")
        self.assertEqual(p["ingredients"][0]["relationship"], "componentOf")

    def test_a_store_of_the_independent_writer(self):
        p = record("writer-ps256-v2.png")["provenance"]
        self.assertEqual(p["claim"]["version"], 2)
        self.assertEqual(p["claim"]["instance_id"], "xmp.iid:writer-0001")
        self.assertEqual(len(p["claim"]["assertions"]), 2)
        self.assertEqual(p["actions"][0]["source_type_code"],
                         "compositeWithTrainedAlgorithmicMedia")
        self.assertEqual(p["actions"][0]["software_agent"],
                         {"name": "Example Writer", "version": "0.9"})
        self.assertEqual(p["signature"]["alg"], "PS256")

    def test_every_algorithm_is_named(self):
        for name, alg in [("es384-v1.png", "ES384"), ("es512-v2.png", "ES512"),
                          ("ps256-v2.png", "PS256"), ("ps384-v1.png", "PS384"),
                          ("ps512-v2.png", "PS512"), ("ed25519-v2.png", "Ed25519")]:
            with self.subTest(name=name):
                self.assertEqual(record(name)["provenance"]["signature"]["alg"], alg)

    def test_the_last_manifest_is_the_active_one(self):
        p = record("two-manifests.png")["provenance"]
        self.assertEqual(p["manifests"], 2)
        self.assertTrue(p["active_manifest"].endswith("e602"))
        self.assertEqual(p["claim"]["generator"], "Example Painter/1.0")


class Details(unittest.TestCase):
    """The details view says what the JSON record says: the outcome, the claim,
    the actions with their source type's code name, the signer and every status."""

    def test_the_outcome_is_said_in_words(self):
        anchors = os.path.join(FIXTURES, "trust-anchor.pem")
        cases = [("es256-v1.png", [], "valid (the signer is on no trust list; see --trust-anchors)"),
                 ("es256-v1.png", ["--trust-anchors", anchors],
                  "trusted (the signer chains to a trust anchor)"),
                 ("pixel-changed.png", [], "invalid: the image was changed after it was signed"),
                 ("bad-signature.png", [], "invalid: the signature does not match the claim"),
                 ("assertion-changed.png", [],
                  "invalid: an assertion was changed after it was signed"),
                 ("truncated-box.png", [], "malformed: the store cannot be read")]
        for name, options, words in cases:
            with self.subTest(name=name, options=options):
                view = run(["--details"] + options + [os.path.join(FIXTURES, name)],
                           check=False).stdout.decode("utf-8")
                self.assertRegex(view, view_line("Outcome", words))

    def test_the_view_holds_the_records_fields(self):
        for name in sorted(OUTCOMES):
            provenance = record(name)["provenance"]
            view = run(["--details", os.path.join(FIXTURES, name)],
                       check=False).stdout.decode("utf-8")
            self.assertIn("---- Content Credentials ----\n", view, name)
            self.assertRegex(view, view_line("Outcome", provenance["state"], ""), name)
            for status in provenance["status"]:
                self.assertIn(status["code"], view, name)
            generator = provenance.get("claim", {}).get("generator")
            if generator is not None:
                self.assertRegex(view, view_line("Claim Generator", generator), name)
            for action in provenance.get("actions", []):
                if "source_type_code" in action:
                    self.assertRegex(view, view_line("Digital Source Type",
                                                     action["source_type_code"]), name)


def view_line(key, value, end="\n"):
    """A details line, the key padded to its group's column (one space at least)."""
    return re.compile("\n" + re.escape(key) + " +: " + re.escape(value) + re.escape(end))


class TrustAnchors(unittest.TestCase):
    def anchors(self):
        return os.path.join(FIXTURES, "trust-anchor.pem")

    def test_the_root_makes_the_signer_trusted(self):
        for name in ("es256-v1.png", "ps256-v2.png", "ed25519-v2.png", "writer-ps256-v2.png"):
            with self.subTest(name=name):
                p = record(name, "--trust-anchors", self.anchors())["provenance"]
                self.assertEqual(p["state"], "trusted")
                self.assertEqual(codes(p), GOOD - {"signingCredential.untrusted"}
                                 | {"signingCredential.trusted"})

    def test_trust_does_not_make_an_expired_or_changed_image_valid(self):
        for name, failure in (("expired.png", "signingCredential.expired"),
                              ("pixel-changed.png", "assertion.dataHash.mismatch")):
            with self.subTest(name=name):
                p = record(name, "--trust-anchors", self.anchors())["provenance"]
                self.assertEqual(p["state"], "invalid")
                self.assertIn("signingCredential.trusted", codes(p))
                self.assertIn(failure, codes(p))

    def test_an_anchor_of_another_pki_trusts_nothing(self):
        with tempfile.TemporaryDirectory() as scratch:
            key, cert = os.path.join(scratch, "k.pem"), os.path.join(scratch, "c.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out",
                            cert, "-subj", "/CN=Other Root", "-days", "2"],
                           check=True, capture_output=True)
            p = record("es256-v1.png", "--trust-anchors", cert)["provenance"]
            self.assertEqual(p["state"], "valid")
            self.assertIn("signingCredential.untrusted", codes(p))

    def test_anchors_that_cannot_serve_stop_the_run_before_any_image(self):
        with tempfile.TemporaryDirectory() as scratch:
            key, empty = os.path.join(scratch, "k.pem"), os.path.join(scratch, "empty.pem")
            subprocess.run(["openssl", "genpkey", "-algorithm", "ED25519", "-out", key],
                           check=True, capture_output=True)
            open(empty, "w").close()
            unreadable = os.path.join(scratch, "locked.pem")
            shutil.copy(os.path.join(FIXTURES, "trust-anchor.pem"), unreadable)
            os.chmod(unreadable, 0)
            cases = [(os.path.join(scratch, "absent.pem"), "No such file or directory"),
                     (scratch, "Is a directory"), (empty, "holds no PEM certificate"),
                     (key, "holds no PEM certificate")]
            if os.geteuid() != 0:  # root reads any file
                cases.append((unreadable, "Permission denied"))
            for anchors, why in cases:
                for mode in ([], ["--batch"]):
                    with self.subTest(anchors=os.path.basename(anchors), mode=mode):
                        result = run(["--json", "--trust-anchors", anchors] + mode +
                                     [os.path.join(FIXTURES, "es256-v1.png")], check=False)
                        self.assertEqual(result.returncode, 1)
                        self.assertEqual(result.stdout, b"")
                        message = result.stderr.decode()
                        self.assertIn(anchors, message)
                        self.assertIn(why, message)


class Inputs(unittest.TestCase):
    def test_a_pipe_leaves_the_data_hash_unchecked(self):
        path = os.path.join(FIXTURES, "pixel-changed.png")
        with open(path, "rb") as f:
            piped = subprocess.run([TAVELIN, "--json"], input=f.read(),
                                   stdout=subprocess.PIPE, check=True)
        p = json.loads(piped.stdout)["provenance"]
        self.assertFalse(p["data_hash"]["checked"])
        self.assertIn("tavelin.dataHash.unchecked", codes(p))
        self.assertNotIn("assertion.dataHash.mismatch", codes(p))
        with open(path, "rb") as f:  # standard input that is a file is read again
            p = json.loads(run(["--json"], stdin=f).stdout)["provenance"]
        self.assertIn("assertion.dataHash.mismatch", codes(p))
        clean = os.path.join(FIXTURES, "es256-v1.png")
        with open(clean, "rb") as f:
            piped = subprocess.run([TAVELIN, "--json"], input=f.read(),
                                   stdout=subprocess.PIPE, check=True)
        self.assertEqual(json.loads(piped.stdout)["provenance"]["state"], "unchecked")

    def test_a_store_counts_against_the_text_limit(self):
        path = os.path.join(FIXTURES, "es256-v1.png")
        size = record("es256-v1.png")["credentials"]["size"]
        result = run(["--json", "--text-limit", str(size - 1), path], check=False)
        self.assertEqual(result.returncode, 1)
        self.assertFalse(json.loads(result.stdout)["complete"])
        self.assertIn("provenance", json.loads(
            run(["--json", "--text-limit", str(size + 100), path]).stdout))

    def test_the_corpus_mode_gives_each_image_its_own_outcome(self):
        names = sorted(OUTCOMES)
        paths = [os.path.join(FIXTURES, n) for n in names]
        out = run(["--batch", "--json", "--jobs", "4"] + paths, check=False).stdout
        states = [json.loads(line)["provenance"]["state"] for line in out.splitlines()]
        self.assertEqual(states, [OUTCOMES[n][0] for n in names])


class Workers(unittest.TestCase):
    """A worker keeps what its checks parsed and fetched from image to image: each
    record is still the one the image gets alone."""

    def test_every_record_is_the_image_alone_whatever_the_worker_kept(self):
        anchors = os.path.join(FIXTURES, "trust-anchor.pem")
        names = sorted(n for n in os.listdir(FIXTURES) if n.endswith(".png"))
        # Every signer twice or more, after others: each worker meets certificates
        # it holds, and more signers than its ring keeps when they are all its own.
        paths = [os.path.join(FIXTURES, n) for n in names * 3]
        for options in ([], ["--trust-anchors", anchors]):
            alone = {p: run(["--json"] + options + [p], check=False) for p in set(paths)}
            for jobs in ("1", "4"):
                with self.subTest(options=options, jobs=jobs):
                    batch = run(["--batch", "--json", "--jobs", jobs] + options + paths,
                                check=False)
                    self.assertEqual(batch.stdout, b"".join(alone[p].stdout for p in paths))
                    self.assertEqual(batch.stderr, b"".join(alone[p].stderr for p in paths))


class Machine(unittest.TestCase):
    """Failures of the machine are never verdicts about the file."""

    def test_every_address_space_limit_gives_the_verdict_or_fails_for_memory(self):
        anchors = os.path.join(FIXTURES, "trust-anchor.pem")
        for name in ("es256-v1.png", "ps256-v2.png", "ed25519-v2.png", "pixel-changed.png"):
            expected = "invalid" if name == "pixel-changed.png" else "trusted"
            path = os.path.join(FIXTURES, name)
            for kib in range(4000, 16000, 300):
                def limit(k=kib):
                    resource.setrlimit(resource.RLIMIT_AS, (k << 10, k << 10))
                result = subprocess.run([TAVELIN, "--json", "--trust-anchors", anchors, path],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=limit, check=False)
                message = result.stderr.decode(errors="replace")
                with self.subTest(name=name, kib=kib):
                    if result.returncode < 0 and not result.stdout:
                        continue  # the program itself could not start
                    if result.returncode == 0:
                        p = json.loads(result.stdout)["provenance"]
                        self.assertEqual(p["state"], expected, message)
                        continue
                    self.assertEqual(result.returncode, 1, message)
                    self.assertIn("out of memory", message.lower())
                    lines = result.stdout.splitlines()
                    if lines:  # an incomplete record, and no verdict in it
                        r = json.loads(lines[0])
                        self.assertFalse(r["complete"])
                        self.assertNotIn("provenance", r)

    def test_no_cbor_library_is_needed(self):
        # The manifest store is read by the program's own code: with every copy of
        # libcbor hidden, both builds still verify.
        libraries = glob.glob("/usr/lib/*/libcbor.so*") + glob.glob("/lib/*/libcbor.so*")
        dynamic = os.path.join(os.path.dirname(TAVELIN), "dynamic", "tavelin")
        hide = "".join("mount --bind /dev/null %s && " % l for l in libraries
                       if not os.path.islink(l))
        for binary in (TAVELIN, dynamic):
            with self.subTest(binary=binary):
                if not os.path.exists(binary):
                    self.skipTest("no such build")
                command = hide + "exec %s --json %s" % (binary,
                                                        os.path.join(FIXTURES, "es256-v1.png"))
                result = subprocess.run(["unshare", "-rm", "sh", "-c", command],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        check=False)
                if result.returncode != 0 and b"unshare" in result.stderr:
                    self.skipTest("no private mount namespace here: %r" % result.stderr)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(json.loads(result.stdout)["provenance"]["state"], "valid")


class OtherFormatsUnchanged(unittest.TestCase):
    def test_the_older_formats_ignore_the_store(self):
        with tempfile.TemporaryDirectory() as scratch:
            for name in ("es256-v1.png", "bad-crc.png", "after-image.png"):
                data = open(os.path.join(FIXTURES, name), "rb").read()
                stripped = data[:8] + b"".join(
                    chunk(kind, body) for kind, body, _ in read_chunks(data) if kind != b"caBX")
                for folder, content in (("with", data), ("without", stripped)):
                    os.makedirs(os.path.join(scratch, folder), exist_ok=True)
                    with open(os.path.join(scratch, folder, name), "wb") as f:
                        f.write(content)
                for options in ([], ["--all"], ["--soif"], ["--html"], ["--xrdf"]):
                    with self.subTest(name=name, options=options):
                        outs = [subprocess.run([TAVELIN] + options + [name],
                                               cwd=os.path.join(scratch, folder),
                                               capture_output=True) for folder in
                                ("with", "without")]
                        self.assertEqual(outs[0].stdout, outs[1].stdout)
                        self.assertEqual(outs[0].returncode, outs[1].returncode)


# The codes both readers speak, and where this reader parts from the reference on
# purpose: a caBX whose CRC is wrong, and a store box longer than its chunk, are
# never valid here; an expired signer's signature is still checked here; a data
# hash that excludes more than the stores makes the image invalid here, where the
# reference only notes it (the codes agree, the states do not).
SHARED_PREFIXES = ("claimSignature.validated", "claimSignature.mismatch",
                   "assertion.hashedURI.", "assertion.dataHash.", "signingCredential.trusted",
                   "signingCredential.untrusted", "signingCredential.expired")
DIFFERENCES = {"bad-crc.png", "truncated-box.png", "two-stores.png", "malformed-claim.png",
               "second-store-excluded.png", "unreadable-key.png"}
ONLY_HERE = {"expired.png": {"claimSignature.validated"}}


class AgainstReference(unittest.TestCase):
    def reference(self, names, *options):
        script = os.path.join(REFERENCE, "read_reference.mjs")
        out = subprocess.run(["node", script] + list(options) +
                             [os.path.join(FIXTURES, n) for n in names],
                             stdout=subprocess.PIPE, check=True, cwd=REFERENCE).stdout
        return {r["name"]: r for r in map(json.loads, out.decode().splitlines())}

    def shared(self, found):
        return {c for c in found if c.startswith(SHARED_PREFIXES)}

    def test_the_codes_agree_where_both_speak(self):
        names = sorted(OUTCOMES)
        theirs = self.reference(names)
        compared = 0
        for name in names:
            if name in DIFFERENCES:
                continue
            with self.subTest(name=name):
                self.assertNotIn("error", theirs[name])
                ours = self.shared(codes(record(name)["provenance"]))
                self.assertEqual(ours - ONLY_HERE.get(name, set()),
                                 self.shared(theirs[name]["codes"]))
                compared += 1
        self.assertGreaterEqual(compared, 12)

    def test_the_reference_refuses_what_is_malformed_here(self):
        theirs = self.reference(["two-stores.png", "second-store-excluded.png",
                                 "malformed-claim.png", "ends-in-store.png"])
        for name, r in theirs.items():
            with self.subTest(name=name):
                self.assertIn("error", r)

    def test_both_trust_the_same_anchor(self):
        anchors = os.path.join(FIXTURES, "trust-anchor.pem")
        theirs = self.reference(["es256-v1.png"], "--trust", anchors)["es256-v1.png"]
        self.assertEqual(theirs["state"], "Trusted")
        ours = codes(record("es256-v1.png", "--trust-anchors", anchors)["provenance"])
        self.assertEqual(self.shared(ours), self.shared(theirs["codes"]))


if __name__ == "__main__":
    TAVELIN, FIXTURES, case = sys.argv[1], sys.argv[2], sys.argv[3]
    if "--reference" in sys.argv:
        REFERENCE = sys.argv[sys.argv.index("--reference") + 1]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[case])
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
