#!/usr/bin/python3
"""Writes print_two_inputs.hex: the device-queue message of Print for a
float input of shape [2, 3] holding 0.0, 0.5, ..., 2.5 and a float scalar
7.25, packed independently of the kernel with struct."""
import os
import struct


def item(current, cnt, code, dims, data):
    head = struct.pack('<IiIIiI', 0, 0, current, cnt, code, len(dims))
    head += b'\0' * (56 - len(head)) + struct.pack('<Q', len(data))
    return head + b''.join(struct.pack('<q', d) for d in dims) + data


msg = item(0, 2, 0, [2, 3], struct.pack('<6f', *[0.5 * i for i in range(6)]))
msg += item(1, 2, 0, [], struct.pack('<f', 7.25))
assert len(msg) == 172
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'print_two_inputs.hex')
with open(out, 'w') as f:
    f.write(msg.hex() + '\n')
