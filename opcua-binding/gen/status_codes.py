#!/usr/bin/env python3
"""Writes the binding's status-code enumeration and its table of names and
descriptions from the library's StatusCode.csv (rows: name, hex code, quoted
description).

    status_codes.py <StatusCode.csv> <output folder>

gives <output folder>/include/opcua_binding/status_code_enum.hpp and
<output folder>/status_code_table.cpp.
"""

import csv
import pathlib
import sys

# Codes of field-device profiles that the binding leaves out.
LEFT_OUT = {
    0x04010000, 0x04020000, 0x04030000, 0x04040000, 0x04070000, 0x04080000, 0x04090000,
    0x42080000, 0x42090000, 0x420A0000, 0x420F0000,
}


def member_name(standard_name):
    """BadEdited_OutOfRange -> BadeditedOutofrange."""
    return "".join(part[:1].upper() + part[1:].lower() for part in standard_name.split("_"))


def cpp_literal(text):
    """A C++ string literal of the UTF-8 bytes of text; octal escapes never swallow
    the characters after them."""
    out = []
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if char in '"\\':
            out.append("\\" + char)
        elif 0x20 <= byte < 0x7F:
            out.append(char)
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"'


def read_rows(path):
    rows = []
    with open(path, newline="", encoding="utf-8") as f:
        for fields in csv.reader(f):
            if not fields:
                continue
            if len(fields) != 3:
                sys.exit("%s: unexpected row %r" % (path, fields))
            name, code, description = fields
            value = int(code, 16)
            if value not in LEFT_OUT:
                rows.append((value, member_name(name), description))
    rows.sort()
    values = [value for value, _, _ in rows]
    if len(set(values)) != len(values):
        sys.exit("%s: a code is listed twice" % path)
    for bare in (0x00000000, 0x40000000, 0x80000000):
        if bare not in values:
            sys.exit("%s: the bare code 0x%08X is missing" % (path, bare))
    names = [name for _, name, _ in rows]
    if len(set(names)) != len(names):
        sys.exit("%s: two codes give the same member name" % path)
    return rows


def write_if_changed(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    rows = read_rows(sys.argv[1])
    out = pathlib.Path(sys.argv[2])

    members = "\n".join("    %s = 0x%08XU," % (name, value) for value, name, _ in rows)
    write_if_changed(
        out / "include" / "opcua_binding" / "status_code_enum.hpp",
        "#pragma once\n\n"
        "// Generated from the library's StatusCode.csv; do not edit.\n\n"
        "#include <cstdint>\n\n"
        "namespace opcua_binding {\n\n"
        "enum class StatusCode : std::uint32_t {\n%s\n};\n\n"
        "}  // namespace opcua_binding\n" % members)

    entries = "\n".join(
        "    {StatusCode::%s, %s, %s}," % (name, cpp_literal(name), cpp_literal(description))
        for _, name, description in rows)
    write_if_changed(
        out / "status_code_table.cpp",
        "// Generated from the library's StatusCode.csv; do not edit.\n\n"
        "#include \"status_code_table.hpp\"\n\n"
        "namespace opcua_binding::detail {\n\n"
        "namespace {\n"
        "constexpr StatusCodeEntry entries[] = {\n%s\n};\n"
        "}  // namespace\n\n"
        "std::span<const StatusCodeEntry> status_code_entries() noexcept { return entries; }\n\n"
        "}  // namespace opcua_binding::detail\n" % entries)


if __name__ == "__main__":
    main()
