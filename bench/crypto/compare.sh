#!/bin/sh
# The crypto libraries side by side for the credential checks: each probe parses
# the signer's certificate and checks an ES256 signature, built fully statically
# (as tavelin is) where the library has archives. Prints the start-up of each
# probe that returns at once, against the static C floor (bench/floor.c), in one
# alternating run of bench/abrun.c, then the time of one parse and check and the
# size of each binary. Needs libssl-dev, libmbedtls-dev, gnutls28-dev.
# Usage: bench/crypto/compare.sh [WORK_DIR]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${1:-/var/tmp/tavelin-crypto}
mkdir -p "$work"
cd "$work"
cc -O2 -o abrun "$here/../abrun.c"
cc -O2 -static -o floor "$here/../floor.c"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem 2>/dev/null
openssl req -x509 -new -key key.pem -subj /CN=probe -days 2 -outform DER -out cert.der
head -c 2000 /dev/urandom >message
openssl dgst -sha256 -sign key.pem -out sig.der message
cc -O2 -static -I"$here" -o probe_openssl "$here/probe_openssl.c" -lcrypto -pthread
cc -O2 -static -I"$here" -o probe_mbedtls "$here/probe_mbedtls.c" -lmbedx509 -lmbedcrypto
# GnuTLS has no complete set of archives on Debian (p11-kit): linked shared.
cc -O2 -I"$here" -o probe_gnutls "$here/probe_gnutls.c" -lgnutls
for probe in openssl mbedtls gnutls; do
  ./probe_$probe cert.der sig.der message 1 || { echo "probe_$probe fails" >&2; exit 1; }
done
echo "start-up, returning at once (ms: median, quartiles, runs):"
./abrun 500 floor ./floor /dev/null ::: openssl ./probe_openssl cert.der sig.der message 0 ::: \
  mbedtls ./probe_mbedtls cert.der sig.der message 0 ::: \
  gnutls ./probe_gnutls cert.der sig.der message 0
echo "one certificate parsed and one ES256 signature checked (microseconds):"
for probe in openssl mbedtls gnutls; do
  start=$(date +%s%N)
  ./probe_$probe cert.der sig.der message 2000
  end=$(date +%s%N)
  echo "$probe $(( (end - start) / 2000000 ))"
done
echo "binary size (bytes):"
for probe in floor probe_openssl probe_mbedtls probe_gnutls; do
  echo "$probe $(stat -c %s $probe)"
done
