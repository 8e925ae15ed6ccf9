#!/usr/bin/python3
"""tavelin itself, for the JSON checks of the test suite, with every record it
writes validated against docs/record.schema.json (python3-jsonschema, draft
2020-12): run as TAVELIN by those checks, it passes its arguments, standard input
and output and status through, and when a record is not valid it says why on
standard error and ends with status 97, which no check accepts.

TAVELIN_REAL names the binary, TAVELIN_SCHEMA the schema."""
import json
import os
import subprocess
import sys

SCHEMA_FAILURE = 97


def invalid_records(output, schema_path):
    import jsonschema
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.Draft202012Validator(schema,
                                                format_checker=jsonschema.FormatChecker())
    problems = []
    for number, line in enumerate(output.split(b"\n"), 1):
        if not line.strip():
            continue
        try:
            record = json.loads(line)
        except ValueError:
            continue  # not JSON Lines output (another format on the same run)
        for error in validator.iter_errors(record):
            problems.append("record %d (%s): %s at %s" % (
                number, record.get("name"), error.message[:300], list(error.absolute_path)))
    return problems


def main():
    arguments = sys.argv[1:]
    result = subprocess.run([os.environ["TAVELIN_REAL"]] + arguments, stdout=subprocess.PIPE,
                            check=False)
    sys.stdout.buffer.write(result.stdout)
    sys.stdout.buffer.flush()
    if any(a in ("--json", b"--json") for a in arguments):
        problems = invalid_records(result.stdout, os.environ["TAVELIN_SCHEMA"])
        if problems:
            sys.stderr.write("records not valid against the schema:\n  " +
                             "\n  ".join(problems[:20]) + "\n")
            sys.exit(SCHEMA_FAILURE)
    sys.exit(result.returncode)


if __name__ == "__main__":
    main()
