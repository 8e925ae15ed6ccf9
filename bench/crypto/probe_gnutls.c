/* The probe of probe_openssl.c with GnuTLS (X.509) over Nettle (the signature). */
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include "probe_common.h"

/* Imports the DER certificate, takes its public key and checks the ECDSA signature with SHA-256
   over the message, building and releasing its objects inside the call so that each round pays for
   parsing too. */
static int verify_once(const buffer *cert, const buffer *sig, const buffer *message) {
  gnutls_x509_crt_t crt;
  gnutls_pubkey_t key;
  gnutls_datum_t der = {(unsigned char *)cert->bytes, (unsigned)cert->size};
  gnutls_datum_t data = {(unsigned char *)message->bytes, (unsigned)message->size};
  gnutls_datum_t signature = {(unsigned char *)sig->bytes, (unsigned)sig->size};
  if (gnutls_x509_crt_init(&crt) < 0)
    return 0;
  int ok = gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) >= 0 &&
           gnutls_pubkey_init(&key) >= 0;
  if (ok) {
    ok = gnutls_pubkey_import_x509(key, crt, 0) >= 0 &&
         gnutls_pubkey_verify_data2(key, GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &signature) >= 0;
    /* The key exists only when both steps above succeeded, so it is released inside this branch. */
    gnutls_pubkey_deinit(key);
  }
  gnutls_x509_crt_deinit(crt);
  return ok;
}

int main(int argc, char **argv) { return probe_main(argc, argv, verify_once); }
