// RFC 3161 time-stamps of the signature (sigTst, sigTst2): the token read, its
// imprint checked against the counter-signed structure, its authority against the
// anchors and its validity at the stamped time.
#ifndef TAVELIN_TIME_STAMPS_H
#define TAVELIN_TIME_STAMPS_H

#include <ctime>

#include <openssl/x509.h>

#include "../record/credential_record.h"
#include "cose_structure.h"

// Sets *when to the stamped time of a trusted time-stamp and returns whether
// there was one; the outcome is among the record's statuses.
bool check_time_stamp(credential_record *record, const cose_sign1 &cose,
                      const manifest_view &view, X509_STORE *anchors, time_t *when);

#endif
