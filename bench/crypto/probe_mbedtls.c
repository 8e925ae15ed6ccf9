/* The probe of probe_openssl.c with mbedTLS. */
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include "probe_common.h"

/* Parses the DER certificate, hashes the message with SHA-256 and checks the signature over that
   digest with the certificate's key, starting afresh in each call. */
static int verify_once(const buffer *cert, const buffer *sig, const buffer *message) {
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  unsigned char hash[32];
  int ok = mbedtls_x509_crt_parse_der(&crt, cert->bytes, cert->size) == 0 &&
           mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), message->bytes,
                      message->size, hash) == 0 &&
           mbedtls_pk_verify(&crt.pk, MBEDTLS_MD_SHA256, hash, sizeof hash, sig->bytes,
                             sig->size) == 0;
  /* Reached on failure too, which the init call above makes valid. */
  mbedtls_x509_crt_free(&crt);
  return ok;
}

int main(int argc, char **argv) { return probe_main(argc, argv, verify_once); }
