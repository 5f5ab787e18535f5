#!/usr/bin/env bash
# Makes the certificates the tests use, with the openssl CLI, into DIR:
#   ca.pem ca.key                a test CA that tests trust (SSL_CERT_FILE=DIR/ca.pem)
#   server.pem server.key        for 127.0.0.1, ::1 and localhost, signed by the test CA
#   untrusted.pem untrusted.key  for the same names, signed by a second CA nobody trusts
#                                (untrusted-ca.pem)
#   wrongname.pem wrongname.key  signed by the test CA, for wrong.example.com only
#   expired.pem expired.key      signed by the test CA for the right names, expired in 2020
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

newca() {  # newca NAME CN
  newkey "$1"
  openssl req -x509 -new -key "$1.key" -sha256 -days 3650 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem"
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
  openssl ca -batch -notext -config "$db/ca.cnf" -cert "$ca.pem" -keyfile "$ca.key" \
    -extensions server -startdate "$start" -enddate "$end" \
    -in "$db/req.csr" -out "$name.pem" 2>/dev/null
}

now=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)
later=$(date -u -d '+825 days' +%Y%m%d%H%M%SZ)

newca ca "Tavrin Test CA"
newca untrusted-ca "Untrusted Test CA"
sign server ca "$good_names" "$now" "$later"
sign untrusted untrusted-ca "$good_names" "$now" "$later"
sign wrongname ca "DNS:wrong.example.com" "$now" "$later"
sign expired ca "$good_names" 20200101000000Z 20200201000000Z
