// OpenSSL as the checks use it: its deferred set-up, and its error queue read
// for the one failure that is the machine's, memory.
#ifndef TAVELIN_CRYPTO_LIBRARY_H
#define TAVELIN_CRYPTO_LIBRARY_H

// Readies OpenSSL for the checks: the static build defers its processor set-up
// to here (src/platform/crypto_start.cpp). Call before any of them.
void prepare_credential_crypto();

// Empties this thread's OpenSSL error queue; whether a failure in it was for memory.
bool openssl_ran_out_of_memory();

#endif
