/*
 * Gives each credential outcome its reported text, its severity and a one-sentence meaning, in a
 * constant table that holds no logic. A check yields a credential_code; code_text and kind_of in
 * the header use that value directly as the row number, so a lookup needs no search and does no
 * bounds check. Passing CODE_COUNT would therefore read past the end. The kind column carries the
 * weight, because a credential's state follows from it: changing a kind here changes verdicts,
 * while rewording a meaning does not. The header must stay included, since its extern declaration
 * gives this const array external linkage; C++ would otherwise keep it private to this source.
 */
#include "credential_codes.h"

// Rows must stand in enum order: CODE_TIME_STAMP_VALIDATED is 3, so code_text reads the fourth row
// and returns "timeStamp.validated". The code column repeats the index for the reader, and neither
// lookup compares it, so two swapped rows would still compile and report each other's text and
// kind. A surplus row fails to compile, but one too few leaves a zeroed last row with null texts
// and kind 0, which is KIND_SUCCESS. Take the kind from here, not from the enum's grouping:
// CODE_CLAIM_MISSING sits under Failure there yet is KIND_MALFORMED, as is
// CODE_CLAIM_CBOR_INVALID, while time-stamp problems are only KIND_INFORMATIONAL.
const credential_code_info CREDENTIAL_CODES[CODE_COUNT] = {
    {CODE_CLAIM_SIGNATURE_VALIDATED, "claimSignature.validated", KIND_SUCCESS,
     "the COSE signature verifies over the claim with the signer's key"},
    {CODE_CLAIM_SIGNATURE_INSIDE_VALIDITY, "claimSignature.insideValidity", KIND_SUCCESS,
     "the signer's certificate was valid at the time that counts"},
    {CODE_SIGNING_CREDENTIAL_TRUSTED, "signingCredential.trusted", KIND_SUCCESS,
     "the signer's chain leads to a trust anchor"},
    {CODE_TIME_STAMP_VALIDATED, "timeStamp.validated", KIND_SUCCESS,
     "a time-stamp token's imprint and signature verify over the signature"},
    {CODE_TIME_STAMP_TRUSTED, "timeStamp.trusted", KIND_SUCCESS,
     "the time-stamp authority chains to a trust anchor: the stamped time is the "
     "time that counts"},
    {CODE_HASHED_URI_MATCH, "assertion.hashedURI.match", KIND_SUCCESS,
     "a referenced assertion hashes to the claim's hash of it"},
    {CODE_DATA_HASH_MATCH, "assertion.dataHash.match", KIND_SUCCESS,
     "the file outside the exclusions hashes to the data hash"},
    {CODE_SIGNING_CREDENTIAL_UNTRUSTED, "signingCredential.untrusted", KIND_INFORMATIONAL,
     "the signer's chain leads to no trust anchor (or none was given): the state is "
     "valid at best"},
    {CODE_TIME_STAMP_UNTRUSTED, "timeStamp.untrusted", KIND_INFORMATIONAL,
     "a time-stamp token's authority leads to no trust anchor, or its signature "
     "does not verify: its time is not used"},
    {CODE_TIME_STAMP_OUTSIDE_VALIDITY, "timeStamp.outsideValidity", KIND_INFORMATIONAL,
     "the stamped time lies outside the validity of the time-stamp authority's "
     "certificate: its time is not used"},
    {CODE_TIME_STAMP_MISMATCH, "timeStamp.mismatch", KIND_INFORMATIONAL,
     "a time-stamp token's imprint is not that of the signature"},
    {CODE_TIME_STAMP_MALFORMED, "timeStamp.malformed", KIND_INFORMATIONAL,
     "the time-stamp header holds no single token that can be read"},
    {CODE_CLAIM_MISSING, "claim.missing", KIND_MALFORMED,
     "the active manifest holds no claim"},
    {CODE_CLAIM_MULTIPLE, "claim.multiple", KIND_FAILURE,
     "the active manifest holds more than one claim: none is used"},
    {CODE_CLAIM_HARD_BINDINGS_MISSING, "claim.hardBindings.missing", KIND_FAILURE,
     "the claim references no data hash that binds it to the image"},
    {CODE_MULTIPLE_HARD_BINDINGS, "assertion.multipleHardBindings", KIND_FAILURE,
     "the claim references more than one data hash"},
    {CODE_CLAIM_REQUIRED_MISSING, "claim.required.missing", KIND_FAILURE,
     "the claim lacks a field every claim has (its signature or its list of "
     "assertions)"},
    {CODE_CLAIM_CBOR_INVALID, "claim.cbor.invalid", KIND_MALFORMED,
     "the claim is no well-formed CBOR map within the limits"},
    {CODE_CLAIM_SIGNATURE_MISSING, "claimSignature.missing", KIND_FAILURE,
     "the signature the claim names is not in its manifest"},
    {CODE_CLAIM_SIGNATURE_MISMATCH, "claimSignature.mismatch", KIND_FAILURE,
     "the signature does not verify over the claim, or is no COSE_Sign1 structure"},
    {CODE_SIGNING_CREDENTIAL_INVALID, "signingCredential.invalid", KIND_FAILURE,
     "the signer's certificate is not fit to sign: no certificate chain in the "
     "protected header or one in the unprotected header, a key that cannot be "
     "read, a CA certificate, no digitalSignature key usage, or no allowed "
     "extended key usage"},
    {CODE_SIGNING_CREDENTIAL_EXPIRED, "signingCredential.expired", KIND_FAILURE,
     "the signer's certificate was not valid at the time that counts (expired or "
     "not yet valid)"},
    {CODE_HASHED_URI_MISMATCH, "assertion.hashedURI.mismatch", KIND_FAILURE,
     "a referenced assertion does not hash to the claim's hash of it; it is not "
     "decoded"},
    {CODE_ASSERTION_MISSING, "assertion.missing", KIND_FAILURE,
     "an assertion the claim references is not in the manifest's assertion store"},
    {CODE_ASSERTION_UNDECLARED, "assertion.undeclared", KIND_FAILURE,
     "an assertion in the store that the claim does not reference; it is not "
     "decoded"},
    {CODE_ASSERTION_CBOR_INVALID, "assertion.cbor.invalid", KIND_FAILURE,
     "a referenced assertion's CBOR does not decode"},
    {CODE_DATA_HASH_MISMATCH, "assertion.dataHash.mismatch", KIND_FAILURE,
     "the file outside the exclusions does not hash to the data hash"},
    {CODE_ALGORITHM_UNSUPPORTED, "algorithm.unsupported", KIND_FAILURE,
     "a signature or hash algorithm that is unknown or not allowed"},
    {CODE_GENERAL_ERROR, "general.error", KIND_FAILURE,
     "the signature structure or a referenced assertion breaks a rule no other code "
     "names"},
    {CODE_STORE_MALFORMED, "tavelin.store.malformed", KIND_MALFORMED,
     "the store cannot be read: a box that overruns what holds it, a length of 0, "
     "a 64-bit length inside the store box, boxes nested too deep or too many, or no "
     "manifest"},
    {CODE_STORE_CRC_MISMATCH, "tavelin.store.crcMismatch", KIND_MALFORMED,
     "the caBX chunk's CRC does not match: it is not decoded"},
    {CODE_STORE_TOO_LARGE, "tavelin.store.tooLarge", KIND_MALFORMED,
     "the caBX chunk is larger than the store limit: it is not decoded"},
    {CODE_STORE_MULTIPLE, "tavelin.store.multiple", KIND_FAILURE,
     "more than one caBX chunk: the first is decoded and checked"},
    {CODE_SIGNATURE_MULTIPLE, "tavelin.signature.multiple", KIND_FAILURE,
     "the active manifest holds more than one signature: none is used"},
    {CODE_TOO_MANY_REFERENCES, "tavelin.claim.tooManyReferences", KIND_FAILURE,
     "the claim references more assertions than the reference limit"},
    {CODE_EXCLUSIONS_INVALID, "tavelin.dataHash.exclusionsInvalid", KIND_FAILURE,
     "the data hash's exclusions overlap, overflow, run past the end of the file or "
     "are more than the limit"},
    {CODE_EXCLUSIONS_BEYOND_STORES, "assertion.dataHash.additionalExclusionsPresent",
     KIND_FAILURE,
     "the exclusions leave out more than the caBX chunks (the image data, say): the "
     "hash binds none of those bytes"},
    {CODE_DATA_HASH_UNCHECKED, "tavelin.dataHash.unchecked", KIND_UNCHECKED,
     "the input cannot be read a second time (a pipe), or reading it again failed: "
     "the data hash is not checked"},
    {CODE_HARD_BINDING_UNCHECKED, "tavelin.hardBinding.unchecked", KIND_UNCHECKED,
     "the claim's one hard binding is a box or BMFF hash, which is not checked"},
};
