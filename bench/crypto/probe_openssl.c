/* Parses a DER certificate and checks an ES256 signature (DER) over a message
 * with its key, N times; with N = 0 it returns at once, which times the start-up
 * of a static binary that carries the library. Usage: probe CERT SIG MESSAGE N */
#include <openssl/evp.h>
#include <openssl/x509.h>
#include "probe_common.h"

static int verify_once(const buffer *cert, const buffer *sig, const buffer *message) {
  const unsigned char *p = cert->bytes;
  X509 *x = d2i_X509(NULL, &p, (long)cert->size);
  if (x == NULL)
    return 0;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  int ok = EVP_DigestVerifyInit(ctx, NULL, EVP_sha256(), NULL, X509_get0_pubkey(x)) == 1 &&
           EVP_DigestVerify(ctx, sig->bytes, sig->size, message->bytes, message->size) == 1;
  EVP_MD_CTX_free(ctx);
  X509_free(x);
  return ok;
}

int main(int argc, char **argv) { return probe_main(argc, argv, verify_once); }
