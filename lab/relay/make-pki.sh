#!/usr/bin/env bash
# Makes the lab relay's test certificates in FOLDER (once; an existing set is kept):
#   ca.pem                the lab's test CA, which a lab build trusts (BRISOLT_CA_FILE)
#   relay.pem/.key        the relay's certificate for HOST, from the lab CA
#   wrong-host.pem/.key   a certificate from the lab CA for another host name
#   rogue.pem/.key        a certificate for HOST from another CA, which nothing trusts
# The CA keys are generated here and never leave FOLDER.
set -euo pipefail
folder=$1
host=${2:-relay.brisolt.test}
[ -s "$folder/ca.pem" ] && [ -s "$folder/rogue.pem" ] && exit 0
mkdir -p "$folder"
cd "$folder"
umask 077

ca() { # name subject
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$1.key" -out "$1.pem" 2>/dev/null
}
leaf() { # name host ca
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=$2" -keyout "$1.key" -out "$1.csr" \
    2>/dev/null
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" \
    >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 3650 \
    -sha256 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca-new "Brisolt lab test CA"
ca rogue-ca "Brisolt lab rogue CA"
mv ca-new.pem ca.pem
mv ca-new.key ca.key
leaf relay "$host" ca
leaf wrong-host "other.brisolt.test" ca
leaf rogue "$host" rogue-ca
chmod 644 ./*.pem
