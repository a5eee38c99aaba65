"""Packets sealed by our ciphers against asyncssh's packet encryption, both ways.

Run with the path of cipher_interop_tool. For every cipher and MAC both sides
are keyed alike and fed the same plaintext packets: our sealed bytes must equal
asyncssh's, asyncssh must open ours and we must open its.
"""
import os
import subprocess
import sys
import unittest
import warnings

warnings.simplefilter("ignore")
from asyncssh.encryption import get_encryption, get_encryption_params  # noqa: E402

TOOL = None

SUITES = [
    ("chacha20-poly1305@openssh.com", ""),
    ("aes256-gcm@openssh.com", ""),
    ("aes128-gcm@openssh.com", ""),
] + [(c, m) for c in ("aes256-ctr", "aes128-ctr")
     for m in ("hmac-sha2-256", "hmac-sha2-512",
               "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com")]

PAYLOAD_SIZES = [0, 1, 30, 255, 4096, 32768, 3]
FIRST_SEQ = 0xFFFFFFFE  # wraps after two packets


def keys_for(cipher, mac):
    key_size, iv_size, block, mac_key_size, _, etm = get_encryption_params(
        cipher.encode(), mac.encode())
    key, iv, mac_key = os.urandom(key_size), os.urandom(iv_size), os.urandom(mac_key_size)
    if "gcm" in cipher:
        # The invocation counter carries out of its low 32 bits mid-stream.
        iv = iv[:4] + bytes.fromhex("00000000fffffffe")
    return key, iv, mac_key, block, etm


def plaintext_packets(block, length_excluded):
    packets = []
    for size in PAYLOAD_SIZES:
        unpadded = (0 if length_excluded else 4) + 1 + size
        padding = -unpadded % block
        if padding < 4:
            padding += block
        body = bytes([padding]) + os.urandom(size + padding)
        packets.append(len(body).to_bytes(4, "big") + body)
    return packets


def run_tool(direction, cipher, mac, key, iv, mac_key, lines):
    out = subprocess.run(
        [TOOL, direction, cipher, mac, key.hex(), iv.hex(), mac_key.hex()],
        input="".join(f"{seq} {data.hex()}\n" for seq, data in lines),
        capture_output=True, text=True, check=True).stdout.splitlines()
    assert len(out) == len(lines), out
    return out


class InteropTest(unittest.TestCase):
    def test_every_suite_both_ways(self):
        for cipher, mac in SUITES:
            with self.subTest(cipher=cipher, mac=mac):
                self.check_suite(cipher, mac)

    def check_suite(self, cipher, mac):
        key, iv, mac_key, block, etm = keys_for(cipher, mac)
        length_excluded = etm or mac == ""
        packets = plaintext_packets(block, length_excluded)
        seqs = [(FIRST_SEQ + i) & 0xFFFFFFFF for i in range(len(packets))]

        theirs_enc = get_encryption(cipher.encode(), key, iv, mac.encode(), mac_key, etm)
        theirs = []
        for seq, packet in zip(seqs, packets):
            sealed, tag = theirs_enc.encrypt_packet(seq, packet[:4], packet[4:])
            theirs.append(sealed + tag)

        ours = [bytes.fromhex(h) for h in
                run_tool("seal", cipher, mac, key, iv, mac_key, list(zip(seqs, packets)))]
        for i, (mine, other) in enumerate(zip(ours, theirs)):
            # Compared as booleans: a diff of 32 KiB packets takes minutes.
            self.assertTrue(mine == other, f"packet {i} differs from asyncssh's")

        opened = run_tool("open", cipher, mac, key, iv, mac_key, list(zip(seqs, theirs)))
        for line, packet in zip(opened, packets):
            self.assertTrue(line == f"{len(packet) - 4} {packet.hex()}", line[:80])

        theirs_dec = get_encryption(cipher.encode(), key, iv, mac.encode(), mac_key, etm)
        prefix = 4 if length_excluded else block
        tag_size = len(ours[0]) - len(packets[0])
        for seq, sealed, packet in zip(seqs, ours, packets):
            first, header = theirs_dec.decrypt_header(seq, sealed[:prefix], 4)
            self.assertEqual(header, packet[:4])
            body = theirs_dec.decrypt_packet(seq, first, sealed[prefix:-tag_size], 4, sealed[-tag_size:])
            self.assertTrue(body == packet[4:], f"asyncssh opened {body!r:.80}")


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
