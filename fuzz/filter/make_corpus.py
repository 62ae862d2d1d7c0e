#!/usr/bin/env python3
"""Writes the starting inputs of fuzz_filter (corpus/): short scenes a viewer goes through, encoded
as FuzzFilter.cpp reads them (an opcode byte and its arguments)."""
import os
import struct

DOWN, UP, FLAGS, TIMEOUT, USER_INPUT, NULL_TYPE, MOUSE_DOWN, MOVED, T13, T14, T29, TFFFD = (
    0, 1, 2, 6, 7, 8, 9, 10, 11, 12, 13, 14)
NC, CAPS, SHIFT, CTRL, ALT, CMD, FN = 1, 2, 4, 8, 16, 32, 64
HANDLER_A, HANDLER_B, THROWING, PRESS_ONLY, OTHER_SIGNATURE, NO_HANDLER = range(6)
W0, W1, W2, WNEG, WHIGH, WMIN, WMAX, W7 = range(8)


def ev(type_index, key_code, mask):
    return bytes([0, type_index]) + struct.pack('<H', key_code) + bytes([mask])


def raw_type_event(type_value, key_code, mask):
    return bytes([0, 200]) + struct.pack('<IH', type_value, key_code) + bytes([mask])


def focus(w, value=1):
    return bytes([10, w, value])


def passthru(w, on):
    return bytes([12, w, 1 if on else 0])


def bind(w, kind):
    return bytes([13, w, kind])


def unregister(w):
    return bytes([15, w])


def led(w):
    return bytes([16, w])


def cursor(w, x, y):
    return bytes([17, w]) + struct.pack('<ii', x, y)


def loop(w):
    return bytes([18, w])


def end_loop():
    return bytes([20])


def null_notification(timeout):
    return bytes([21, 1 if timeout else 0])


def info():
    return bytes([22])


def modifiers(w, keys):
    return bytes([23, w, keys & 0xFF, keys >> 8])


def typed(key):
    return ev(DOWN, key, NC) + ev(UP, key, NC)


def command_tab():
    return ev(FLAGS, 55, NC | CMD) + ev(DOWN, 48, NC | CMD) + ev(UP, 48, NC | CMD) + ev(FLAGS, 55, NC)


SEEDS = {
    'type-a': bind(W1, HANDLER_A) + focus(W1) + typed(0) + led(W1),
    'command-tab': bind(W1, HANDLER_A) + focus(W1) + command_tab() + passthru(W1, True) + command_tab(),
    'caps-lock': bind(W1, HANDLER_A) + focus(W1) + ev(FLAGS, 57, NC | CAPS) + ev(DOWN, 0, NC | CAPS) + led(W1)
    + ev(FLAGS, 57, NC) + led(W2),
    'shifts-and-stale-control': bind(W2, HANDLER_A) + focus(W2) + modifiers(W2, 1 << 5) + ev(FLAGS, 56, NC | SHIFT)
    + ev(FLAGS, 60, NC | SHIFT) + ev(FLAGS, 60, NC | SHIFT) + ev(FLAGS, 56, NC),
    'throwing-handler': bind(W1, THROWING) + focus(W1) + typed(0) + ev(FLAGS, 57, NC | CAPS) + typed(12),
    'refused-handlers-keep-binding': bind(W1, HANDLER_A) + bind(W1, PRESS_ONLY) + bind(W1, OTHER_SIGNATURE)
    + bind(W1, NO_HANDLER) + focus(W1) + typed(1) + bind(W1, HANDLER_B) + typed(2),
    'loop-path': bind(W1, HANDLER_A) + loop(W1) + focus(W1) + typed(0) + bind(W1, HANDLER_B) + typed(1)
    + ev(TIMEOUT, 0, NC) + end_loop() + typed(2) + unregister(W1),
    'two-loops-one-window': bind(W1, HANDLER_A) + loop(W1) + bind(W1, HANDLER_B) + loop(W1) + focus(W1)
    + typed(3) + end_loop() + typed(4) + end_loop() + typed(5),
    'two-windows': bind(W1, HANDLER_A) + bind(WHIGH, HANDLER_B) + loop(W1) + focus(WHIGH) + typed(6)
    + focus(W1) + typed(7) + focus(W2, 2) + typed(8) + unregister(W1) + typed(9) + end_loop(),
    'unknown-types': bind(W1, HANDLER_A) + focus(W1) + ev(NULL_TYPE, 0, NC) + ev(MOUSE_DOWN, 3, NC)
    + ev(MOVED, 0, NC) + ev(T13, 0, NC) + ev(T14, 0, NC) + ev(T29, 0, NC) + ev(TFFFD, 0, NC)
    + ev(USER_INPUT, 0, NC) + raw_type_event(0x7FFFFFFF, 0, NC) + null_notification(True)
    + null_notification(False),
    'far-key-codes': bind(WNEG, HANDLER_A) + focus(WNEG) + passthru(WNEG, True) + typed(130) + typed(160)
    + typed(155) + typed(65535) + ev(FLAGS, 65535, NC) + passthru(WNEG, False) + typed(130),
    'entry-points': cursor(W1, -5, 10) + cursor(W0, 1, 2) + led(W0) + led(WMIN) + info() + focus(WMAX)
    + passthru(W7, True) + unregister(W7) + unregister(W0),
    'unregistered-while-focused': bind(W1, HANDLER_A) + focus(W1) + unregister(W1) + typed(0)
    + focus(W1) + typed(1),
}

if __name__ == '__main__':
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
