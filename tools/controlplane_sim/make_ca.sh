#!/usr/bin/env bash
# Makes the certificates the tests use, with the openssl CLI, into DIR:
#   ca.pem ca.key                a test CA that tests trust (SSL_CERT_FILE=DIR/ca.pem)
#   server.pem server.key        for 127.0.0.1, ::1 and localhost, signed by the test CA
#   untrusted.pem untrusted.key  for the same names, signed by a second CA nobody trusts
#                                (untrusted-ca.pem)
#   wrongname.pem wrongname.key  signed by the test CA, for wrong.example.com only
#   expired.pem expired.key      signed by the test CA for the right names, expired in 2020
#   intermediate-ca.pem .key     a CA signed by the test CA
#   chained.pem chained.key      for the right names, signed by that intermediate CA;
#                                chained-full.pem is it followed by the intermediate, the
#                                chain a server sends (key: chained-full.key)
set -euo pipefail

dir=${1:?usage: make_ca.sh DIR}
mkdir -p "$dir"
cd "$dir"
work=$(mktemp -d "$PWD/.ca-work.XXXXXX")
trap 'rm -rf "$work"' EXIT

good_names="IP:127.0.0.1,IP:::1,DNS:localhost"

newkey() {  # newkey NAME -> NAME.key
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null
  chmod 600 "$1.key"
}

# Wine's crypt32 rejects an ECDSA signature whose r or s is shorter than the
# curve's 32 bytes (DER drops leading zero bytes: about one signature in a
# hundred), so the Windows tests would fail on such a draw. A certificate is
# signed again, with a fresh random signature, until both are full width.
full_width() {  # full_width PEM: true when its signature's r and s have 32 bytes or more
  local off len
  off=$(openssl asn1parse -in "$1" | awk '/BIT STRING/ { o = $1 } END { sub(":.*", "", o); print o }')
  for len in $(openssl asn1parse -in "$1" -strparse "$off" | sed -n 's/.*l= *\([0-9]*\) prim: INTEGER.*/\1/p'); do
    [ "$len" -ge 32 ] || return 1
  done
}

# until_full_width PEM COMMAND...: runs COMMAND (which writes PEM) until it passes full_width.
until_full_width() {
  local pem=$1 attempt
  shift
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    "$@"
    full_width "$pem" && return 0
  done
  echo "make_ca.sh: no full-width signature for $pem after $attempt attempts" >&2
  return 1
}

newca() {  # newca NAME CN
  newkey "$1"
  until_full_width "$1.pem" openssl req -x509 -new -key "$1.key" -sha256 -days 3650 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem"
}

# intermediate NAME CN PARENT: a CA NAME.pem/.key signed by PARENT.
intermediate() {
  newkey "$1"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$work/$1.csr"
  printf '%s\n' "basicConstraints=critical,CA:TRUE,pathlen:0" "keyUsage=critical,keyCertSign,cRLSign" \
    "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" >"$work/$1.ext"
  until_full_width "$1.pem" openssl x509 -req -in "$work/$1.csr" -CA "$3.pem" -CAkey "$3.key" \
    -set_serial "0x$(openssl rand -hex 16)" -sha256 -days 3650 -extfile "$work/$1.ext" -out "$1.pem" 2>/dev/null
}

# sign NAME CA SAN START END: a server certificate NAME.pem/.key signed by CA
# with the given subject alternative names and validity (YYYYMMDDHHMMSSZ).
sign() {
  local name=$1 ca=$2 san=$3 start=$4 end=$5 db="$work/$1"
  mkdir -p "$db"
  : >"$db/index.txt"
  openssl rand -hex 16 >"$db/serial"
  cat >"$db/ca.cnf" <<EOF
[ca]
default_ca = testca
[testca]
database = $db/index.txt
new_certs_dir = $db
serial = $db/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = $san
EOF
  newkey "$name"
  openssl req -new -key "$name.key" -subj "/CN=$name" -out "$db/req.csr"
  until_full_width "$name.pem" sign_request "$db" "$ca" "$start" "$end" "$name.pem"
}

sign_request() {  # sign_request DB CA START END OUT
  openssl ca -batch -notext -config "$1/ca.cnf" -cert "$2.pem" -keyfile "$2.key" \
    -extensions server -startdate "$3" -enddate "$4" \
    -in "$1/req.csr" -out "$5" 2>/dev/null
}

now=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)
later=$(date -u -d '+825 days' +%Y%m%d%H%M%SZ)

newca ca "Tavrin Test CA"
newca untrusted-ca "Untrusted Test CA"
sign server ca "$good_names" "$now" "$later"
sign untrusted untrusted-ca "$good_names" "$now" "$later"
sign wrongname ca "DNS:wrong.example.com" "$now" "$later"
sign expired ca "$good_names" 20200101000000Z 20200201000000Z
intermediate intermediate-ca "Tavrin Test Intermediate CA" ca
sign chained intermediate-ca "$good_names" "$now" "$later"
cat chained.pem intermediate-ca.pem >chained-full.pem
cp chained.key chained-full.key
