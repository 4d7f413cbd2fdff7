#!/usr/bin/python3
"""Test material and read-outs for scripts/host-check.sh (Debian's python3 with numpy).

  material.py fill KIND DELAY POLARITY SPEECH_WAV MAIN_L MAIN_R REF_L REF_R
      Overwrites the files Ardour recorded: the reference (pink noise, or the speech in
      SPEECH_WAV) on Ref, and POLARITY x the reference delayed by DELAY samples (a
      fractional delay, exact for the band-limited circular signal) on Main.
  material.py report SESSION.ardour REF_WAV REGION_AT DELAY POLARITY [BEFORE.wav AFTER.wav]
      The plug-in's stored result (status, delay, polarity, warnings) and, given the two
      renders, how the output sums with the reference before and after. Exit status 0
      when the result is ready, within 0.05 samples of DELAY, of the right polarity and,
      with renders, sums coherently afterwards.
"""
import base64
import glob
import html
import json
import os
import re
import struct
import sys

import numpy as np

RATE = 48000
SEED = 20261221


def wav_data(path):
    """(bytes, channels, data offset, data size) of a 32-bit float WAV file."""
    raw = open(path, 'rb').read()
    pos, channels = 12, None
    while pos + 8 <= len(raw):
        kind, size = raw[pos:pos + 4], struct.unpack('<I', raw[pos + 4:pos + 8])[0]
        if kind == b'fmt ':
            tag, channels, _, _, _, bits = struct.unpack('<HHIIHH', raw[pos + 8:pos + 24])
            if bits != 32 or tag not in (3, 0xFFFE):
                sys.exit(f'{path}: not 32-bit float ({tag}, {bits} bits)')
        elif kind == b'data':
            return raw, channels, pos + 8, size
        pos += 8 + size + (size & 1)
    sys.exit(f'{path}: no data chunk')


def read_wav(path):
    raw, channels, at, size = wav_data(path)
    samples = np.frombuffer(raw[at:at + size // 4 * 4], dtype='<f4').astype(np.float64)
    return samples.reshape(-1, channels).T


def overwrite_mono(path, x):
    _, channels, at, size = wav_data(path)
    if channels != 1 or size // 4 != len(x):
        sys.exit(f'{path}: expected {len(x)} mono samples')
    with open(path, 'r+b') as f:
        f.seek(at)
        f.write(np.asarray(x, dtype='<f4').tobytes())


def fractional_delay(x, delay):
    n = len(x)
    spectrum = np.fft.rfft(x)
    return np.fft.irfft(spectrum * np.exp(-2j * np.pi * np.fft.rfftfreq(n) * delay), n)


def reference_material(kind, n, speech_wav):
    if kind == 'pink':
        white = np.random.default_rng(SEED).standard_normal(n)
        f = np.fft.rfftfreq(n)
        f[0] = f[1]
        x = np.fft.irfft(np.fft.rfft(white) / np.sqrt(f), n)  # -3 dB per octave
        return 0.1 * x / np.sqrt(np.mean(x ** 2))
    if kind == 'speech':
        s = read_wav(speech_wav)[0]
        x = np.resize(s, n)  # repeated to fill the recording
        return 0.5 * x / np.max(np.abs(x))
    sys.exit(f'unknown material {kind}')


def fill(kind, delay, polarity, speech_wav, main_l, main_r, ref_l, ref_r):
    n = wav_data(ref_l)[3] // 4
    reference = reference_material(kind, n, speech_wav)
    target = float(polarity) * fractional_delay(reference, float(delay))
    for path in (ref_l, ref_r):
        overwrite_mono(path, reference)
    for path in (main_l, main_r):
        overwrite_mono(path, target)
    print(f'material: {kind}, {n} samples; target = {polarity} x reference delayed by {delay} samples')


# The framework's own base64 (MemoryBlock::toBase64Encoding): "SIZE." and then 6 bits per
# character, least significant first, in this alphabet.
JUCE_BASE64 = '.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+'


def juce_base64_decode(text):
    size, _, chars = text.strip().partition('.')
    value = 0
    for i, c in enumerate(chars):
        value |= JUCE_BASE64.index(c) << (6 * i)
    return value.to_bytes(int(size) + len(chars), 'little')[:int(size)]


def processor_state(session):
    """The processor's own state blob as Ardour saved it: a VST3's component chunk in the
    session file, or an LV2's state string in the newest state.ttl beside the session."""
    xml = open(session, encoding='utf-8').read()
    m = re.search(r'<Processor [^>]*type="vst3"[^>]*>.*?<chunk>([^<]*)</chunk>', xml, re.S)
    if m:
        return base64.b64decode(m.group(1))
    states = sorted(glob.glob(os.path.join(os.path.dirname(session), 'plugins', '**', 'state.ttl'), recursive=True),
                    key=os.path.getmtime)
    for path in reversed(states):
        found = re.search(r':StateString>\s*"([^"]*)"', open(path, encoding='utf-8').read())
        if found:
            return juce_base64_decode(found.group(1))
    sys.exit(f'{session}: no VST3 or LV2 plug-in state')


def stored_result(session):
    """The plug-in's saved state in an Ardour session: (attributes, result document)."""
    chunk = processor_state(session)
    at = chunk.find(b'VC2!')  # the framework's binary XML: magic, size, UTF-8 text
    size = struct.unpack('<I', chunk[at + 4:at + 8])[0]
    state = chunk[at + 8:at + 8 + size].rstrip(b'\0').decode('utf-8')
    active = re.search(r'\bactive="(\w*)"', state)
    doc = re.search(r'\bresultJson="([^"]*)"', state)
    text = html.unescape(doc.group(1)) if doc else ''
    return (active.group(1) if active else '?'), (json.loads(text) if text else None)


def where_and_how_it_sums(out, ref):
    """Lag of `out` against `ref` (samples, parabolic peak), signed peak correlation, and
    the energy of out + ref against the sum of their energies in dB (+3.01: coherent)."""
    n = len(out)
    size = 1 << int(np.ceil(np.log2(2 * n)))
    c = np.fft.irfft(np.fft.rfft(out, size) * np.conj(np.fft.rfft(ref, size)), size)
    span = 8192
    c = np.concatenate([c[-span:], c[:span + 1]])
    k = int(np.argmax(np.abs(c)))
    y0, y1, y2 = abs(c[k - 1]), abs(c[k]), abs(c[k + 1])
    bend = y0 - 2 * y1 + y2
    lag = k - span + (0.5 * (y0 - y2) / bend if bend != 0 else 0.0)
    corr = c[k] / np.sqrt(np.sum(out ** 2) * np.sum(ref ** 2))
    gain = 10 * np.log10(np.sum((out + ref) ** 2) / (np.sum(out ** 2) + np.sum(ref ** 2)))
    return lag, corr, gain


def report(session, ref_wav, region_at, delay, polarity, before=None, after=None):
    delay, polarity, region_at = float(delay), int(polarity), int(region_at)
    active, doc = stored_result(session)
    if doc is None or not doc.get('tracks'):
        print(f'result: none stored (active="{active}")')
        return 1
    t = doc['tracks'][0]
    measured = t['sub_sample_delay']
    pol = t['params']['polarity']
    print(f"result: {t['status']}, delay {measured:.3f} samples ({measured * 1000.0 / doc.get('sample_rate', RATE):.4f} ms), "
          f"polarity {'inverted' if pol < 0 else 'normal'}, confidence {t['confidence']:.3f}, applied: {active}")
    for w in t.get('warnings') or []:
        print(f'  warning: {w}')
    ok = t['status'] == 'ready' and abs(measured - delay) <= 0.05 and pol == polarity and active == 'result'
    print(f'expected: delay {delay} samples, polarity {"inverted" if polarity < 0 else "normal"} -> '
          f'{"as expected" if ok else "NOT as expected"}')
    if before and after:
        ref = read_wav(ref_wav)[0]
        margin = RATE // 10  # clear of the region's ends
        lo, hi = region_at + margin, region_at + len(ref) - margin
        r = ref[lo - region_at:hi - region_at]
        gains = []
        for label, path in (('before', before), ('after', after)):
            out = read_wav(path)[0]
            if len(out) < hi:
                print(f'{label}: the render is too short ({len(out)} samples)')
                return 1
            lag, corr, gain = where_and_how_it_sums(out[lo:hi], r)
            gains.append(gain)
            print(f'{label:>6}: output lags the reference by {lag:+.2f} samples (correlation {corr:+.3f}); '
                  f'output + reference {gain:+.2f} dB against uncorrelated')
        print(f'summation change: {gains[1] - gains[0]:+.2f} dB')
        ok = ok and gains[1] > 2.9
    return 0 if ok else 1


if __name__ == '__main__':
    command, args = sys.argv[1], sys.argv[2:]
    if command == 'fill':
        fill(*args)
    elif command == 'report':
        sys.exit(report(*args))
    else:
        sys.exit(f'unknown command {command}')
