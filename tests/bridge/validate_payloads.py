#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Validates payloads that a bridge published or took against the JSON
Schemas of docs/schemas.

usage: validate_payloads.py SCHEMA_DIR MANIFEST [--expect-invalid]

MANIFEST holds one JSON object a line: {"schema": FILE[#/$defs/NAME],
"topic": TOPIC, "payload": TEXT}. A schema of type string describes a text
payload, which is validated as a JSON string of its bytes; any other
payload is parsed as JSON first. Every schema of SCHEMA_DIR is checked to be
a valid 2020-12 schema. Exit status 0 when every payload is valid (with
--expect-invalid: when every payload is invalid), 1 otherwise.
"""
import json
import pathlib
import sys

import jsonschema


def load_schemas(directory):
    schemas = {}
    for path in sorted(pathlib.Path(directory).glob("*.schema.json")):
        schema = json.loads(path.read_text(encoding="utf-8"))
        jsonschema.Draft202012Validator.check_schema(schema)
        schemas[path.name] = schema
    return schemas


def validator_for(schemas, name):
    file, _, fragment = name.partition("#")
    schema = schemas[file]
    if fragment:
        # The named definition, with the file's definitions around it.
        schema = {k: v for k, v in schema.items() if k not in ("anyOf", "oneOf")}
        schema["$ref"] = "#" + fragment
    return jsonschema.Draft202012Validator(schema), schemas[file].get("type") == "string"


def main(argv):
    if len(argv) not in (3, 4) or (len(argv) == 4 and argv[3] != "--expect-invalid"):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    expect_invalid = len(argv) == 4
    schemas = load_schemas(argv[1])
    checked = 0
    wrong = 0
    for line in pathlib.Path(argv[2]).read_text(encoding="utf-8").splitlines():
        entry = json.loads(line)
        validator, text = validator_for(schemas, entry["schema"])
        try:
            instance = entry["payload"] if text else json.loads(entry["payload"])
            errors = [e.message for e in validator.iter_errors(instance)]
        except json.JSONDecodeError as e:
            errors = ["not JSON: " + str(e)]
        checked += 1
        if bool(errors) != expect_invalid:
            wrong += 1
            said = "; ".join(errors) if errors else "valid, though it should not be"
            print(f"{entry['topic']} ({entry['schema']}): {said}")
    print(f"{checked} payloads checked against {len(schemas)} schemas, {wrong} wrong")
    return 0 if wrong == 0 and checked > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
