#!/usr/bin/env python3
"""Validates event bodies against the ingestion service's event schema.

usage: check_events.py SCHEMA BODY...

The service reads the older top-level "message" as logentry.formatted, so that key is
mapped before validating. Prints one line per problem; exit status 1 when any body is
invalid, 2 on bad usage or unreadable input.
"""
import json
import re
import sys

import jsonschema


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    # Formats stay annotations, as draft-07 has them: the "uuid" checker of jsonschema wants
    # dashes, which the schema itself forbids for the event identifier (checked below).
    validator = jsonschema.Draft7Validator(schema)
    bad = 0
    for name in argv[2:]:
        try:
            with open(name, encoding="utf-8") as f:
                event = json.load(f)
        except (OSError, ValueError) as error:
            print(f"{name}: not JSON: {error}")
            bad += 1
            continue
        if not isinstance(event, dict):
            print(f"{name}: not an object")
            bad += 1
            continue
        if "message" in event:
            event["logentry"] = {"formatted": event.pop("message")}
        problems = [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in validator.iter_errors(event)]
        if not re.fullmatch(r"[0-9a-f]{32}", str(event.get("event_id", ""))):
            problems.append("event_id: not 32 lowercase hexadecimal digits")
        for problem in problems:
            print(f"{name}: {problem}")
        bad += bool(problems)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
