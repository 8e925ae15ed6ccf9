/*
 * Calls the OpenSSL set-up where the build defines it, and drains the error queue to tell memory
 * failures from the rest.
 */
#include "crypto_library.h"

#include <openssl/err.h>

// Defined in the static build alone.
extern "C" void tavelin_prepare_crypto(void) __attribute__((weak));

void prepare_credential_crypto() {
  // A weak symbol that nothing defines has a null address.
  if (tavelin_prepare_crypto != nullptr)
    tavelin_prepare_crypto();
}

bool openssl_ran_out_of_memory() {
  bool out_of_memory = false;
  // Runs on after a match, so no stale error is left for a later caller.
  for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error())
    out_of_memory = out_of_memory || ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE;
  return out_of_memory;
}
