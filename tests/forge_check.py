#!/usr/bin/env python3
"""Every forged credential of c2pa/forge.mjs judged by tavelin and by the
reference reader (REFERENCE_DIR/read_reference.mjs, its packages installed
beside it), each with the case's trust anchors, for signers and time-stamp
authorities alike. Prints a table of every case and enforces two rules:

(a) tavelin's verdict is never above the reference reader's: tavelin says
    `valid` or `trusted` only where the reference reader gives Valid or Trusted
    and no failure code but signingCredential.untrusted (an error, another state
    or another failure code is a rejection), and `trusted` only where it gives
    Trusted. A case's `disagree` never exempts it from this rule.
(b) where both give failure codes of the same condition (group() below), they
    give the same ones; the time-stamp's codes are compared the same way,
    though the standard counts them as informational. Only codes of the standard
    namespaces count: tavelin's own (tavelin., store.) are not compared.
(c) tavelin's verdict is not below the reference reader's either: `trusted`
    where it says Trusted, `valid` or `trusted` where it says Valid (so that a
    verifier that refuses everything does not pass).
A case with `disagree` says why the readers differ on purpose, and is exempt
from (b) and (c), never from (a).

Usage: forge_check.py TAVELIN FORGED_DIR REFERENCE_DIR
(FORGED_DIR written by node c2pa/forge.mjs FORGED_DIR.) Exits 1 on any violation."""
import json
import os
import subprocess
import sys

# Codes of the standard namespaces that are no failure (successes and the
# informational ones), as tavelin's record does not say which is which.
NOT_FAILURES = {
    "claimSignature.validated", "claimSignature.insideValidity", "signingCredential.trusted",
    "signingCredential.ocsp.notRevoked", "signingCredential.ocsp.skipped",
    "assertion.hashedURI.match", "assertion.dataHash.match", "assertion.bmffHash.match",
    "assertion.boxesHash.match", "assertion.accessible",
    "assertion.dataHash.additionalExclusionsPresent"}
TIME_STAMP_CODES = {"timeStamp.trusted", "timeStamp.untrusted", "timeStamp.outsideValidity",
                    "timeStamp.mismatch", "timeStamp.malformed"}
STANDARD_NAMESPACES = ("claim", "claimSignature", "signingCredential", "timeStamp", "assertion",
                       "ingredient", "manifest", "algorithm", "general")


def group(code):
    """The condition a code speaks of."""
    if code in ("signingCredential.trusted", "signingCredential.untrusted"):
        return "trust"
    if code in ("claim.hardBindings.missing", "assertion.multipleHardBindings"):
        return "hard binding"
    if code.startswith("assertion.dataHash."):
        return "data hash"
    return code.split(".")[0]


def standard(code):
    return code.split(".")[0] in STANDARD_NAMESPACES


def compared(failures, codes):
    """{condition: codes}: the failure codes, and the time-stamp's codes."""
    found = {}
    for code in set(failures) | (set(codes) & TIME_STAMP_CODES):
        if standard(code):
            found.setdefault(group(code), set()).add(code)
    return found


def tavelin(binary, directory, anchors, names):
    out = subprocess.run([binary, "--batch", "--json", "--trust-anchors",
                          os.path.join(directory, anchors)] +
                         [os.path.join(directory, n) for n in names],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False).stdout
    records = {}
    for line in out.decode().splitlines():
        r = json.loads(line)
        p = r.get("provenance")
        codes = [s["code"] for s in p["status"]] if p else []
        records[os.path.basename(r["name"])] = {
            "state": p["state"] if p else ("complete" if r.get("complete") else "incomplete"),
            "codes": codes,
            "failure": [c for c in codes if standard(c) and c not in NOT_FAILURES
                        and not c.startswith("timeStamp.")]}
    return records


def reference(directory, reader, anchors, names):
    out = subprocess.run(["node", os.path.join(reader, "read_reference.mjs"), "--trust",
                          os.path.join(directory, anchors)] +
                         [os.path.join(directory, n) for n in names],
                         stdout=subprocess.PIPE, check=True, cwd=reader).stdout
    records = {}
    for line in out.decode().splitlines():
        r = json.loads(line)
        if "error" in r:
            r.update(state="error", codes=[], failure=[])
        records[r["name"]] = r
    return records


RANK = {"trusted": 2, "valid": 1}


def reference_rank(r):
    if r["state"] not in ("Valid", "Trusted"):
        return 0
    if set(r["failure"]) - {"signingCredential.untrusted"}:
        return 0
    return 2 if r["state"] == "Trusted" and not r["failure"] else 1


# Success codes every good credential carries: left out of the table.
ROUTINE = {"assertion.hashedURI.match", "assertion.dataHash.match", "claimSignature.validated",
           "claimSignature.insideValidity", "signingCredential.ocsp.skipped"}


def shown(codes):
    seen = []
    for c in codes:
        if c not in ROUTINE and c not in seen:
            seen.append(c)
    return " ".join(seen) or "-"


def main():
    binary, directory, reader = sys.argv[1:4]
    with open(os.path.join(directory, "manifest.json")) as f:
        manifest = json.load(f)
    cases = manifest["cases"]
    ours, theirs = {}, {}
    by_anchors = {}
    for case in cases:
        by_anchors.setdefault(case.get("anchors", manifest["anchors"]), []).append(case["file"])
    for anchors, names in by_anchors.items():
        ours.update(tavelin(binary, directory, anchors, names))
        theirs.update(reference(directory, reader, anchors, names))

    violations = []
    rows = []
    for case in cases:
        name = case["file"]
        t, r = ours.get(name), theirs.get(name)
        if t is None or r is None:
            violations.append((name, "no record from %s" % ("tavelin" if t is None else
                                                            "the reference reader")))
            continue
        broken = []
        rank = RANK.get(t["state"], 0)
        if rank and rank > reference_rank(r):
            broken.append("a")
            violations.append((name, "(a) tavelin %s, the reference %s %s" % (
                t["state"], r["state"], " ".join(r["failure"]) or r.get("error", ""))))
        if rank < reference_rank(r) and not case.get("disagree"):
            broken.append("c")
            violations.append((name, "(c) tavelin %s %s, the reference %s" % (
                t["state"], " ".join(t["failure"]), r["state"])))
        mine, yours = compared(t["failure"], t["codes"]), compared(r["failure"], r["codes"])
        for condition in sorted(set(mine) & set(yours)):
            if mine[condition] != yours[condition]:
                if case.get("disagree"):
                    continue
                broken.append("b")
                violations.append((name, "(b) %s: tavelin %s, the reference %s" % (
                    condition, " ".join(sorted(mine[condition])),
                    " ".join(sorted(yours[condition])))))
        reference_says = r["state"] + (" (%s)" % r["error"][:60] if "error" in r else "")
        rows.append((name, t["state"], shown(t["codes"]), reference_says, shown(r["codes"]),
                     ", ".join(sorted(set(broken))) or ("ok, differing on purpose" if
                                                       case.get("disagree") else "ok")))

    print("%d forged credentials; codes shown less %s" % (len(cases), ", ".join(sorted(ROUTINE))))
    for row in rows:
        print("%s\n  tavelin   %-10s %s\n  reference %-10s %s\n  rules     %s" % row)
    for case in cases:
        if case.get("disagree"):
            print("differing on purpose, %s: %s" % (case["file"], case["disagree"]))
    print("\n%d violations in %d cases" % (len(violations), len({v[0] for v in violations})))
    for name, why in violations:
        print("  %s: %s" % (name, why))
    ok = sum(1 for row in rows if row[-1].startswith("ok"))
    print("%d cases keep the rules, %d do not" % (ok, len(cases) - ok))
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
