#!/usr/bin/env python3
"""The generation member of the JSON record, image by image, for the fixtures that
generation_fixtures.py writes: each generator's shape decoded into the fields it
holds; look-alikes with no member; hostile texts with a warning, the raw text
kept in the items, and no field they did not hold. Every record must read as
strict JSON (no duplicate keys, no NaN), and --details and plain text must run.
Then the ai_generated answer: verified from a valid content credential, a claim
from XMP or settings, nothing from a credential that failed its checks.

Usage: generation_check.py TAVELIN FIXTURE_DIR"""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import generation_fixtures  # noqa: E402

failures = []


def strict(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError('duplicate keys %r' % keys)
    return dict(pairs)


def no_constant(name):
    raise ValueError('constant ' + name)


def finite(text):
    value = float(text)
    if value in (float('inf'), float('-inf')) or (value == 0 and any(c in '123456789' for c in text.split('e')[0].split('E')[0])):
        raise ValueError('number out of range: ' + text)
    return value


ABSENT = generation_fixtures.ABSENT


def run(tavelin, *args):
    return subprocess.run([tavelin, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)


def matches(expected, actual, path):
    """Where actual differs from expected: every field expected, lists whole."""
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            return ['%s: %r is no object' % (path, actual)]
        found = []
        for key, value in expected.items():
            if value is ABSENT:
                if key in actual:
                    found.append('%s.%s: %r where none belongs' % (path, key, actual[key]))
            elif key not in actual:
                found.append('%s.%s missing' % (path, key))
            else:
                found += matches(value, actual[key], path + '.' + key)
        return found
    if isinstance(expected, list):
        if not isinstance(actual, list) or len(actual) != len(expected):
            return ['%s: %r, not %d entries' % (path, actual, len(expected))]
        found = []
        for i, (e, a) in enumerate(zip(expected, actual)):
            found += matches(e, a, '%s[%d]' % (path, i))
        return found
    if type(expected) is not type(actual) or expected != actual:
        return ['%s: %r, not %r' % (path, actual, expected)]
    return []


def check_case(tavelin, folder, name, texts, expected, warning):
    image = os.path.join(folder, name + '.png')
    started = time.monotonic()
    result = run(tavelin, '--json', image)
    # Every image, hostile or not, is a matter of a second at most (a sanitizer
    # build is several times slower, whence the margin).
    if time.monotonic() - started > 10:
        failures.append('%s: %.1f s' % (name, time.monotonic() - started))
    if result.returncode != 0:
        failures.append('%s: exit %d' % (name, result.returncode))
        return
    try:
        record = json.loads(result.stdout, object_pairs_hook=strict, parse_constant=no_constant,
                            parse_float=finite)
    except ValueError as error:
        failures.append('%s: %s' % (name, error))
        return
    generation = record.get('generation')
    if expected is None:
        if generation is not None or 'ai_generated' in record:
            failures.append('%s: a generation member where none belongs: %r' % (name, generation))
    elif generation is None:
        failures.append('%s: no generation member' % name)
    else:
        failures.extend('%s: %s' % (name, m) for m in matches(expected, generation, 'generation'))
        answer = record.get('ai_generated', {})
        if answer.get('answer') is not True or not any(
                e.get('from') == 'generator_settings' for e in answer.get('evidence', [])):
            failures.append('%s: ai_generated does not name the settings: %r' % (name, answer))
    warnings = record.get('warnings', [])
    if warning is not None and not any(warning in w for w in warnings):
        failures.append('%s: no warning with %r in %r' % (name, warning, warnings))
    if warning is None and warnings:
        failures.append('%s: unexpected warnings %r' % (name, warnings))
    # The texts stay in the items as stored.
    values = {(item['key'], item['value']) for item in record.get('items', [])}
    for kind, key, text in texts:
        if kind == 'eXIf':
            continue  # no text chunk's item
        if isinstance(text, str) and len(text) < 100000 and (key, text) not in values:
            failures.append('%s: the %s text is not in the items as stored' % (name, key))
    details = run(tavelin, '--details', image)
    plain = run(tavelin, image)
    if details.returncode != 0 or plain.returncode != 0:
        failures.append('%s: --details exit %d, plain exit %d' % (name, details.returncode,
                                                                plain.returncode))
    has_group = b'---- Generation ----' in details.stdout
    if has_group != (expected is not None):
        failures.append('%s: Generation group %s' % (name, 'present' if has_group else 'missing'))


def check_answers(tavelin, folder, credentials):
    """The answer's strength from each source, in the JSON record and the details."""
    record = json.loads(run(tavelin, '--json', os.path.join(folder, 'xmp-source-type.png')).stdout)
    answer = record.get('ai_generated')
    expected = {'answer': True, 'strength': 'claim', 'evidence': [
        {'from': 'xmp', 'verified': False, 'digital_source_type': 'trainedAlgorithmicMedia'},
        {'from': 'generator_settings', 'verified': False}]}
    failures.extend('xmp answer: ' + m for m in matches(expected, answer, 'ai_generated'))
    for image, line in (('es256-v1.png', b'made with a generative model (verified)'),
                        ('pixel-changed.png', None), ('ps256-v2.png', None)):
        details = run(tavelin, '--details', os.path.join(credentials, image)).stdout
        said = line is not None and line in details
        group = b'---- AI Generated ----' in details
        if (line is not None and not said) or (line is None and group):
            failures.append('%s: AI Generated group %r' % (image, details[-300:]))
        # The JSON record gives the same answer, settings or not.
        answer = json.loads(run(tavelin, '--json', os.path.join(credentials, image)).stdout
                            ).get('ai_generated')
        if line is None and answer is not None:
            failures.append('%s: an answer where none belongs: %r' % (image, answer))
        if line is not None and answer != {'answer': True, 'strength': 'verified', 'evidence': [
                {'from': 'content_credentials', 'verified': True,
                 'digital_source_type': 'trainedAlgorithmicMedia'}]}:
            failures.append('%s: ai_generated %r' % (image, answer))


def check_hint(tavelin, folder):
    """Plain text names the settings it leaves undecoded on a terminal's standard
    error alone; its report is the same bytes either way."""
    import pty
    for name, hinted in (('comfy-two-pass-area', True), ('a1111-hires-lora', True),
                         ('comment-only', False), ('prompt-prose', False),
                         ('parameters-json-other', False), ('swarmui', True)):
        image = os.path.join(folder, name + '.png')
        leader, follower = pty.openpty()
        on_terminal = subprocess.run([tavelin, image], stdout=subprocess.PIPE,
                                     stderr=follower, timeout=60)
        os.close(follower)
        said = b''
        try:
            while True:
                piece = os.read(leader, 4096)
                if not piece:
                    break
                said += piece
        except OSError:
            pass
        os.close(leader)
        piped = run(tavelin, image)
        hint = b'also: generator settings: see --details' in said
        if hint != hinted:
            failures.append('%s: terminal said %r' % (name, said))
        if piped.stderr != b'' or piped.stdout != on_terminal.stdout:
            failures.append('%s: the report differs without a terminal' % name)


def main():
    tavelin, fixture_dir = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as folder:
        for name, texts, _, _ in generation_fixtures.CASES:
            with open(os.path.join(folder, name + '.png'), 'wb') as f:
                f.write(generation_fixtures.png(texts))
        for name, texts, expected, warning in generation_fixtures.CASES:
            check_case(tavelin, folder, name, texts, expected, warning)
        check_answers(tavelin, folder, os.path.join(fixture_dir, 'credentials'))
        check_hint(tavelin, folder)
    for failure in failures:
        print(failure)
    cases = len(generation_fixtures.CASES)
    print('%d images, %d faults' % (cases, len(failures)))
    sys.exit(1 if failures else 0)


main()
