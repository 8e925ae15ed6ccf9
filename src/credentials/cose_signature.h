// The claim's COSE_Sign1 signature: its structure, its algorithm, the signed
// structure rebuilt around the detached claim, and the check with the leaf's key;
// the time-stamp and the signer are checked from here.
#ifndef TAVELIN_COSE_SIGNATURE_H
#define TAVELIN_COSE_SIGNATURE_H

#include <cstddef>
#include <cstdint>

#include "../record/credential_record.h"
#include "credential_cache.h"
#include "credential_store.h"

// Checks the signature, its time-stamp and the signer, with what this thread's
// cache holds.
void check_claim_signature(credential_cache *cache, credential_record *record,
                           const manifest_view &view);

#endif
