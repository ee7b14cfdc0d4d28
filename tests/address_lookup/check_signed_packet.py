#!/usr/bin/python3
"""Checks signed packets written by our C++ code with independent libraries.

For each packet file given: the Ed25519 signature is verified with PyNaCl
(Debian python3-nacl) over the bencoded form "3:seqi<ts>e1:v<n>:<message>",
the DNS message is parsed with dnslib (Debian python3-dnslib), and every
answer must be a TXT record of class IN named "_varn.<z-base-32 key>".

Prints, per packet:
    packet <file>
    key <hex>
    timestamp <decimal>
    record <z-base-32 of key as found in the name> <ttl> <hex of the TXT text>
    end
and exits 0; on the first fault prints "fault: <why>" to stderr and exits 1.
"""

import sys

try:
    import dnslib
    import nacl.exceptions
    import nacl.signing
except ImportError as missing:
    sys.stderr.write("fault: missing Python module (%s); install the Debian packages "
                     "python3-nacl and python3-dnslib\n" % missing)
    sys.exit(2)

ZBASE32 = "ybndrfg8ejkmcpqxot1uwisza345h769"


def zbase32(data):
    bits = "".join(format(b, "08b") for b in data)
    bits += "0" * (-len(bits) % 5)
    return "".join(ZBASE32[int(bits[i:i + 5], 2)] for i in range(0, len(bits), 5))


def fault(why):
    sys.stderr.write("fault: %s\n" % why)
    sys.exit(1)


def check(path):
    with open(path, "rb") as f:
        packet = f.read()
    if not 104 <= len(packet) <= 1104:
        fault("%s: length %d outside 104..1104" % (path, len(packet)))
    key, signature = packet[:32], packet[32:96]
    timestamp = int.from_bytes(packet[96:104], "big")
    message = packet[104:]
    signable = b"3:seqi%de1:v%d:" % (timestamp, len(message)) + message
    try:
        nacl.signing.VerifyKey(key).verify(signable, signature)
    except nacl.exceptions.BadSignatureError:
        fault("%s: bad signature" % path)

    try:
        dns = dnslib.DNSRecord.parse(message)
    except dnslib.DNSError as error:
        fault("%s: not a DNS message: %s" % (path, error))
    if dns.header.id != 0 or dns.header.qr != 1:
        fault("%s: header id %d qr %d" % (path, dns.header.id, dns.header.qr))
    if dns.questions or dns.auth or dns.ar:
        fault("%s: sections other than answers are not empty" % path)

    print("packet %s" % path)
    print("key %s" % key.hex())
    print("timestamp %d" % timestamp)
    z32 = zbase32(key)
    for rr in dns.rr:
        labels = [label.decode("ascii") for label in rr.rname.label]
        if rr.rtype != dnslib.QTYPE.TXT or rr.rclass != dnslib.CLASS.IN:
            fault("%s: record of type %d class %d" % (path, rr.rtype, rr.rclass))
        if len(labels) != 2 or labels[0] != "_varn" or labels[1] != z32:
            fault("%s: record named %s, expected _varn.%s" % (path, ".".join(labels), z32))
        if len(rr.rdata.data) != 1:
            fault("%s: TXT record of %d strings" % (path, len(rr.rdata.data)))
        print("record %s %d %s" % (labels[1], rr.ttl, rr.rdata.data[0].hex()))
    print("end")


def main():
    if len(sys.argv) < 2:
        fault("usage: check_signed_packet.py PACKET...")
    for path in sys.argv[1:]:
        check(path)


if __name__ == "__main__":
    main()
