#!/usr/bin/env python3
"""The program's JSON reader against python's json module, document by document:
a table of edge cases, then mutations of realistic documents (bytes dropped,
doubled, flipped). Both must accept the same documents and reject the same; what
the reader writes back from its tokens must read, with python, as the same value
as the original. Where the reader stops at one of its own limits (depth, tokens),
python must have read a document that indeed passes the limit.

Usage: json_reader_check.py JSON_READER_DUMP"""
import json
import random
import subprocess
import sys

MAX_DEPTH = 64  # JSON_MAX_DEPTH

CASES = [
    b'{}', b'[]', b'0', b'-0', b'-0.5e+3', b'1E9', b'01', b'1.', b'.5', b'-', b'+1',
    b'1e', b'1e+', b'"a', b'"\\u12"', b'"\\uD83D\\uDE00"', b'"\\uD800"', b'"\\uDC00x"',
    b'"\\x"', b'"\t"', b'"\xc3\xa9"', b'"\xc3"', b'"\xed\xa0\x80"', b'"\xf4\x90\x80\x80"',
    b'"\xe2\x82"', b'\xef\xbb\xbf{}', b' \r\n\t[ 1 , 2 ] ', b'[1,]', b'{"a":1,}',
    b'{"a" 1}', b'{1:2}', b'[1 2]', b'{"a":1}{}', b'nul', b'true', b'falsey',
    b'null ', b'[[]]]', b'[[[]]', b'{"a":{"b":[true,false,null]}}', b'"\\/\\b\\f\\n\\r\\t"',
    b'{"a":1,"a":2}', b'[1e400, -1e-400, 123456789012345678901234567890]', b'',
    b'   ', b'[\x00]', b'"\x7f"', b'NaN', b'[Infinity]', b'{"k\\u00e9y":"v"}',
    b'[' * MAX_DEPTH + b']' * MAX_DEPTH, b'[' * (MAX_DEPTH + 1) + b']' * (MAX_DEPTH + 1),
    b'{"a":' * MAX_DEPTH + b'1' + b'}' * MAX_DEPTH,
]

GRAPH = {
    "3": {"class_type": "KSampler", "inputs": {"seed": 156680208700286, "steps": 20,
          "cfg": 8.5, "sampler_name": "euler", "scheduler": "normal", "denoise": 1.0,
          "model": ["4", 0], "positive": ["6", 0], "negative": ["7", 0],
          "latent_image": ["5", 0]}},
    "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a \"quoted\" caf\u00e9, \U0001F600\n", "clip": ["4", 1]}},
    "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x", "images": ["8", 0]},
          "_meta": {"title": "\u0000\u001f"}},
    "n": [None, True, False, -0.0, 1e-7, [], {}],
}


def python_reading(data):
    """('ok', value) or ('fault', None), as python reads the bytes."""
    try:
        text = data.decode('utf-8')
    except UnicodeDecodeError:
        return ('fault', None)
    def no_constant(name):
        raise ValueError(name)
    try:
        return ('ok', json.loads(text, parse_constant=no_constant,
                                 object_pairs_hook=lambda pairs: pairs))
    except (ValueError, RecursionError):
        return ('fault', None)


def without_surrogates(value):
    """A lone surrogate or an escaped NUL, as the reader decodes it: U+FFFD."""
    if isinstance(value, str):
        value = value.encode('utf-16', 'surrogatepass').decode('utf-16', 'replace')
        return value.replace('\x00', '\ufffd')
    if isinstance(value, list):
        return [without_surrogates(v) if not isinstance(v, tuple)
                else (without_surrogates(v[0]), without_surrogates(v[1])) for v in value]
    return value


def depth(value):
    if isinstance(value, list):
        return 1 + max((depth(v[1] if isinstance(v, tuple) else v) for v in value),
                       default=0)
    return 0


def mutations(seed_docs, count):
    rng = random.Random(20261222)
    for _ in range(count):
        data = bytearray(rng.choice(seed_docs))
        for _ in range(rng.randint(1, 3)):
            if not data:
                break
            at = rng.randrange(len(data))
            choice = rng.randrange(4)
            if choice == 0:
                del data[at]
            elif choice == 1:
                data.insert(at, data[at])
            elif choice == 2:
                data[at] = rng.choice(b'{}[]",:\\0-.eE \x80\xc3\xff')
            else:
                data[at] ^= 1 << rng.randrange(8)
        yield bytes(data)


def main():
    dump = sys.argv[1]
    seeds = [json.dumps(GRAPH).encode(), json.dumps(GRAPH, ensure_ascii=False).encode(),
             json.dumps(GRAPH, indent=2).encode()]
    documents = CASES + seeds + list(mutations(seeds, 4000))
    framed = b''.join(b'%d\n' % len(d) + d for d in documents)
    lines = subprocess.run([dump], input=framed, stdout=subprocess.PIPE,
                           check=True).stdout.decode('utf-8').split('\n')
    failures = 0
    accepted = 0
    for document, line in zip(documents, lines):
        expected, value = python_reading(document)
        verdict, _, rest = line.partition(' ')
        if verdict == 'fault' and rest in ('nested too deep', 'too many values'):
            ok = expected == 'fault' or depth(value) > MAX_DEPTH
        elif verdict != expected:
            ok = False
        elif verdict == 'ok':
            accepted += 1
            ok = without_surrogates(value) == python_reading(rest.encode())[1]
        else:
            ok = True
        if not ok:
            failures += 1
            print('differs: %r: reader %r, python %s' % (document[:120], line[:120],
                                                        expected))
    if len(lines) - 1 != len(documents):
        print('reader wrote %d lines for %d documents' % (len(lines) - 1, len(documents)))
        failures += 1
    print('%d documents, %d read by both, %d differ' % (len(documents), accepted,
                                                          failures))
    sys.exit(1 if failures else 0)


main()
