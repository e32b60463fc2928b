#!/usr/bin/env bash
# Builds the test PKI, revocation-list files, detached signatures with their
# time stamps and signed images with the openssl command line.
#   make_fixtures.sh <output dir> <fixture_helper>
# Two hierarchies: "pkcs" (PKCS #1 v1.5, sign type 0) and "pss" (RSASSA-PSS
# signatures, an RSA-PSS signer key, sign type 1).  Nothing here is trusted
# outside the tests.
set -euo pipefail
out=$1
helper=$2
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cd "$out.tmp"

cat > ext.cnf <<'CNF'
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[int]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[signer]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[tsa]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
[tsfirst]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = timeStamping, codeSigning
[voucher]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = 2.25.83806497096151698847815425705105802467.1
[critunk]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
1.3.6.1.4.1.55555.7 = critical, DER:05:00
CNF

# key <name> <rsa|pss>
key() {
  if [[ $2 == pss ]]; then
    openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
  else
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
  fi
}

# cert <name> <subject> <issuer|self> <ext section|none> <serial> <days> <sigopts...>
cert() {
  local name=$1 subj=$2 issuer=$3 ext=$4 serial=$5 days=$6
  shift 6
  openssl req -new -key "$name.key" -subj "$subj" -out "$name.csr" 2>/dev/null
  local extargs=()
  [[ $ext != none ]] && extargs=(-extfile ext.cnf -extensions "$ext")
  if [[ $issuer == self ]]; then
    openssl x509 -req -in "$name.csr" -key "$name.key" -set_serial "$serial" -days "$days" -sha256 \
      "${extargs[@]}" "$@" -out "$name.pem" 2>/dev/null
  else
    openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -set_serial "$serial" \
      -days "$days" -sha256 "${extargs[@]}" "$@" -out "$name.pem" 2>/dev/null
  fi
  openssl x509 -in "$name.pem" -outform DER -out "$name.der"
}

# crl <issuer> <out> <revoked serial:reason ...>
crl() {
  local issuer=$1 outf=$2
  shift 2
  local d="ca_$issuer"
  rm -rf "$d"; mkdir -p "$d"
  : > "$d/index.txt"
  echo "${CRLNUM:-01}" > "$d/crlnumber"
  local now
  now=$(date -u +%y%m%d%H%M%SZ)
  # entry: serial:reason[:revocation date], the date defaulting to now
  for entry in "$@"; do
    local serial reason date
    IFS=: read -r serial reason date <<< "$entry"
    serial=$(printf '%04X' "$serial")
    printf 'R\t301231000000Z\t%s,%s\t%s\tunknown\t/CN=revoked%s\n' "${date:-$now}" "$reason" "$serial" "$serial" >> "$d/index.txt"
  done
  cat > "$d/ca.cnf" <<CNF
[ca]
default_ca = this
[this]
database = $d/index.txt
crlnumber = $d/crlnumber
default_md = sha256
default_crl_days = 30
CNF
  openssl ca -gencrl -batch -config "$d/ca.cnf" -keyfile "$issuer.key" -cert "$issuer.pem" \
    "${SIGOPT[@]}" "${CRLOPT[@]}" -out "$outf.pem" 2>/dev/null
  openssl crl -in "$outf.pem" -outform DER -out "$outf.der"
}

CRLOPT=()

cat > ts.cnf <<'CNF'
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = tsaserial
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
ess_cert_id_alg = sha256
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
CNF

# sign <hier> <name> <ini> <signer> <tsa|none> [cms options...]: detached DER signature
sign() {
  local h=$1 name=$2 ini=$3 signer=$4 tsa=$5
  shift 5
  openssl cms -sign -binary -nosmimecap -md sha256 -in "$ini" -signer "$signer.pem" -inkey "$signer.key" \
    -certfile "$h.int.pem" -outform DER -out "$name.nots.der" "${CMSOPT[@]}" "$@"
  if [[ $tsa == none ]]; then
    cp "$name.nots.der" "$name.der"
    return
  fi
  "$helper" sigvalue "$name.nots.der" "$name.sigvalue"
  echo 01 > tsaserial
  openssl ts -query -data "$name.sigvalue" -sha256 -cert -out "$name.tsq" 2>/dev/null
  openssl ts -reply -config ts.cnf -queryfile "$name.tsq" -signer "$tsa.pem" -inkey "$tsa.key" \
    -token_out -out "$name.tok" 2>/dev/null
  "$helper" attach "$name.nots.der" "$name.tok" "$name.der"
}

printf '[image]\nname=firmware\nversion=1.0.0\n' > ini.txt
printf '[image]\nname=firmware\nversion=1.0.1\n' > ini_altered.txt

for h in pkcs pss; do
  if [[ $h == pss ]]; then
    SIGOPT=(-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32)
    CMSOPT=(-keyopt rsa_padding_mode:pss -keyopt rsa_pss_saltlen:32)
    signer_kind=pss
  else
    SIGOPT=()
    CMSOPT=()
    signer_kind=rsa
  fi
  key $h.root rsa; key $h.int rsa; key $h.signer $signer_kind; key $h.tsa rsa
  key $h.rogue rsa; key $h.other rsa
  cert $h.root "/C=XX/O=Torvel Test/CN=Test Root $h" self root 1 3650 "${SIGOPT[@]}"
  cert $h.int "/C=XX/O=Torvel Test/CN=Test Intermediate $h" $h.root int 2 3650 "${SIGOPT[@]}"
  cert $h.signer "/C=XX/O=Torvel Test/CN=Test Signer $h" $h.int signer 4097 365 "${SIGOPT[@]}"
  cert $h.tsa "/C=XX/O=Torvel Test/CN=Test TSA $h" $h.int tsa 4098 365 "${SIGOPT[@]}"
  # A signer revoked in the intermediate's CRL (the other signers reuse the signer's key).
  cp $h.signer.key $h.revoked.key
  cert $h.revoked "/C=XX/O=Torvel Test/CN=Test Revoked Signer $h" $h.int signer 4099 365 "${SIGOPT[@]}"
  cp $h.signer.key $h.expired.key
  cert $h.expired "/C=XX/O=Torvel Test/CN=Test Expired Signer $h" $h.int signer 4100 0 "${SIGOPT[@]}"
  cp $h.signer.key $h.v1.key
  cert $h.v1 "/C=XX/O=Torvel Test/CN=Test V1 Signer $h" $h.int none 4101 365 "${SIGOPT[@]}"
  cp $h.signer.key $h.critunk.key
  cert $h.critunk "/C=XX/O=Torvel Test/CN=Test Critical Signer $h" $h.int critunk 4102 365 "${SIGOPT[@]}"
  cp $h.signer.key $h.tsfirst.key
  cert $h.tsfirst "/C=XX/O=Torvel Test/CN=Test Purpose Signer $h" $h.int tsfirst 4103 365 "${SIGOPT[@]}"
  # Same issuer and serial as the signer, another key: its signatures fail
  # against the signer certificate that travels in the CMS.
  cert $h.rogue "/C=XX/O=Torvel Test/CN=Test Signer $h" $h.int signer 4097 365 "${SIGOPT[@]}"
  # A hierarchy nobody trusts.
  cert $h.other "/C=XX/O=Torvel Test/CN=Test Other Root $h" self root 9 3650 "${SIGOPT[@]}"

  crl $h.root $h.crl_root 3:keyCompromise
  crl $h.int $h.crl_int 4099:keyCompromise
  cat $h.int.pem $h.crl_root.pem $h.crl_int.pem > $h.crl.pem
  cat $h.int.der $h.crl_root.der $h.crl_int.der > $h.crl.der
  # The intermediate's CRL alone does not chain: the root's CRL is missing.
  cat $h.int.pem $h.crl_int.pem > $h.crl_partial.pem
  cat $h.int.pem > $h.certonly.pem
  cp $h.root.der $h.root_cert.der

  sign $h $h.sig_valid ini.txt $h.signer $h.tsa
  sign $h $h.sig_nots ini.txt $h.signer none
  sign $h $h.sig_revoked ini.txt $h.revoked $h.tsa
  sleep 1
  sign $h $h.sig_expired ini.txt $h.expired $h.tsa
  sign $h $h.sig_v1 ini.txt $h.v1 $h.tsa
  sign $h $h.sig_critunk ini.txt $h.critunk $h.tsa
  sign $h $h.sig_tsfirst ini.txt $h.tsfirst $h.tsa
  # No signed attributes: the signature covers the content itself.
  sign $h $h.sig_noattr ini.txt $h.signer $h.tsa -noattr
  # Wrong key: signed by the rogue key, the genuine signer certificate embedded.
  openssl cms -sign -binary -nosmimecap -md sha256 -in ini.txt -signer $h.rogue.pem -inkey $h.rogue.key \
    -certfile <(cat $h.signer.pem $h.int.pem) -nocerts -outform DER -out $h.sig_wrongkey.nots.der "${CMSOPT[@]}"
  "$helper" sigvalue $h.sig_wrongkey.nots.der $h.sig_wrongkey.sigvalue
  echo 01 > tsaserial
  openssl ts -query -data $h.sig_wrongkey.sigvalue -sha256 -cert -out $h.sig_wrongkey.tsq 2>/dev/null
  openssl ts -reply -config ts.cnf -queryfile $h.sig_wrongkey.tsq -signer $h.tsa.pem -inkey $h.tsa.key \
    -token_out -out $h.sig_wrongkey.tok 2>/dev/null
  "$helper" attach $h.sig_wrongkey.nots.der $h.sig_wrongkey.tok $h.sig_wrongkey.der
  # Time stamp of another signature: its imprint does not match.
  "$helper" attach $h.sig_nots.der $h.sig_wrongkey.tok $h.sig_badimprint.der
  # Signed by the untrusted hierarchy.
  openssl cms -sign -binary -nosmimecap -md sha256 -in ini.txt -signer $h.other.pem -inkey $h.other.key \
    -outform DER -out $h.sig_untrusted.nots.der "${CMSOPT[@]}"
  "$helper" sigvalue $h.sig_untrusted.nots.der $h.sig_untrusted.sigvalue
  echo 01 > tsaserial
  openssl ts -query -data $h.sig_untrusted.sigvalue -sha256 -cert -out $h.sig_untrusted.tsq 2>/dev/null
  openssl ts -reply -config ts.cnf -queryfile $h.sig_untrusted.tsq -signer $h.tsa.pem -inkey $h.tsa.key \
    -token_out -out $h.sig_untrusted.tok 2>/dev/null
  "$helper" attach $h.sig_untrusted.nots.der $h.sig_untrusted.tok $h.sig_untrusted.der
  openssl cms -cmsout -inform DER -in $h.sig_valid.der -outform PEM -out $h.sig_valid.pem
done

# JSON vouchers (enveloping signatures) of the pkcs hierarchy.
printf '{"voucher":{"serial-number":"T-0001","assertion":"verified"}}' > voucher.json
cp pkcs.signer.key pkcs.voucher.key
SIGOPT=()
cert pkcs.voucher "/C=XX/O=Torvel Test/CN=Test Voucher Signer" pkcs.int voucher 4200 365
# voucher <name> <content type option...>
voucher() {
  local name=$1
  shift
  openssl cms -sign -nodetach -binary -nosmimecap -md sha256 -in voucher.json -signer pkcs.voucher.pem \
    -inkey pkcs.voucher.key -certfile pkcs.int.pem -outform DER -out $name.nots.der "$@"
  "$helper" sigvalue $name.nots.der $name.sigvalue
  echo 01 > tsaserial
  openssl ts -query -data $name.sigvalue -sha256 -cert -out $name.tsq 2>/dev/null
  openssl ts -reply -config ts.cnf -queryfile $name.tsq -signer pkcs.tsa.pem -inkey pkcs.tsa.key \
    -token_out -out $name.tok 2>/dev/null
  "$helper" attach $name.nots.der $name.tok $name.der
}
voucher pkcs.voucher_valid -econtent_type 1.2.840.113549.1.9.16.1.40
voucher pkcs.voucher_data

# Later revocation lists of both hierarchies: newer thisUpdate everywhere,
# and mixed (newer root CRL with the older intermediate CRL).
sleep 1
for h in pkcs pss; do
  if [[ $h == pss ]]; then SIGOPT=(-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32); else SIGOPT=(); fi
  CRLNUM=02 crl $h.root $h.crl_root_new 3:keyCompromise
  CRLNUM=02 crl $h.int $h.crl_int_new 4099:keyCompromise
  cat $h.int.pem $h.crl_root_new.pem $h.crl_int_new.pem > $h.crl_new.pem
  cat $h.int.pem $h.crl_root_new.pem $h.crl_int.pem > $h.crl_mixed_a.pem
  cat $h.int.pem $h.crl_root.pem $h.crl_int_new.pem > $h.crl_mixed_b.pem
  cat $h.int.pem $h.crl_root.pem > $h.crl_rootonly.pem
  cat $h.int.pem $h.crl_root_new.pem > $h.crl_rootonly_new.pem
done
cat pkcs.int.pem pkcs.crl_root.pem pkcs.crl_int.pem pss.crl_int.pem > pkcs.crl_foreign.pem

# Revocation lists the decoder refuses: 21 revoked entries, a 5-octet CRL number.
SIGOPT=()
crl pkcs.int pkcs.crl_21 $(seq -s ' ' -f '%g:keyCompromise' 5000 5020)
CRLNUM=0100000000 crl pkcs.int pkcs.crl_bignum
# An intermediate CRL that expires one second after it is issued, and a
# signature time-stamped after that.
CRLOPT=(-crlsec 1)
crl pkcs.int pkcs.crl_int_short 4099:keyCompromise
CRLOPT=()
cat pkcs.int.pem pkcs.crl_root.pem pkcs.crl_int_short.pem > pkcs.crl_short.pem
sleep 2
SIGOPT=()
CMSOPT=()
sign pkcs pkcs.sig_late ini.txt pkcs.signer pkcs.tsa

# Revocations dated after every time stamp: a leaf signer is judged by the
# date, a time-stamping certificate is revoked at once; a CA revoked as
# superseded only from its revocation date on.
crl pkcs.int pkcs.crl_int_future_signer 4097:keyCompromise:301230000000Z
crl pkcs.int pkcs.crl_int_future_tsa 4098:keyCompromise:301230000000Z
crl pkcs.root pkcs.crl_root_int_superseded_future 2:superseded:301230000000Z
crl pkcs.root pkcs.crl_root_int_superseded_past 2:superseded:200101000000Z
cat pkcs.int.pem pkcs.crl_root.pem pkcs.crl_int_future_signer.pem > pkcs.crl_future_signer.pem
cat pkcs.int.pem pkcs.crl_root.pem pkcs.crl_int_future_tsa.pem > pkcs.crl_future_tsa.pem
cat pkcs.int.pem pkcs.crl_root_int_superseded_future.pem pkcs.crl_int.pem > pkcs.crl_int_superseded_future.pem
cat pkcs.int.pem pkcs.crl_root_int_superseded_past.pem pkcs.crl_int.pem > pkcs.crl_int_superseded_past.pem

# Signed images (pkcs: 0x2000 CMS area, pss: 0x4000).
"$helper" mkimage img_pkcs.bin 0x100 0x2000 pkcs.sig_valid.der ini.txt pkcs.crl.pem 7
"$helper" mkimage img_pss.bin 0x10F 0x4000 pss.sig_valid.der ini.txt pss.crl.pem 9
"$helper" mkimage img_pkcs_altered.bin 0x100 0x2000 pkcs.sig_valid.der ini_altered.txt pkcs.crl.pem 7
"$helper" mkimage img_pkcs_revoked.bin 0x100 0x2000 pkcs.sig_revoked.der ini.txt pkcs.crl.pem 7
"$helper" mkimage img_pkcs_nonvcnt.bin 0 0x2000 pkcs.sig_valid.der ini.txt pkcs.crl.pem -
# CRL block length one past the file end, and far beyond it.
"$helper" mkimage img_pkcs_crl_over.bin 0x100 0x2000 pkcs.sig_valid.der ini.txt pkcs.crl.pem 7 \
  $(( $(stat -c %s pkcs.crl.pem) + 1 ))
"$helper" mkimage img_pkcs_crl_huge.bin 0x100 0x2000 pkcs.sig_valid.der ini.txt pkcs.crl.pem 7 0x1FFFFF
"$helper" mkimage img_pss_crl_over.bin 0x10F 0x4000 pss.sig_valid.der ini.txt pss.crl.pem 9 \
  $(( $(stat -c %s pss.crl.pem) + 1 ))
head -c 12288 img_pkcs.bin > img_pkcs_truncated.bin
head -c 8191 img_pkcs.bin > img_short.bin
head -c 8192 img_pkcs.bin > img_header_only.bin

cd ..
rm -rf "$out"
mv "$out.tmp" "$out"
touch "$out/stamp"
