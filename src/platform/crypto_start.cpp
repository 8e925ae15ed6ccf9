// OpenSSL's libcrypto finds the processor's features (a run of CPUID
// instructions, each a trip to the hypervisor in a virtual machine) from the
// .init section of every program that carries it, before main. The static tavelin
// is linked with --wrap=OPENSSL_cpuid_setup, so that this waits for the first
// credential check: an image without caBX never pays for it. Built into the
// static tavelin alone; the other builds find the features as OpenSSL does.
#include <pthread.h>

extern "C" void __real_OPENSSL_cpuid_setup(void);

// Every call that OpenSSL itself makes comes after prepare_credential_crypto.
extern "C" void __wrap_OPENSSL_cpuid_setup(void) {}

static pthread_once_t crypto_once = PTHREAD_ONCE_INIT;

extern "C" void tavelin_prepare_crypto(void) {
  pthread_once(&crypto_once, __real_OPENSSL_cpuid_setup);
}
