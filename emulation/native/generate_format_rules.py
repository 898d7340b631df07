"""Writes the constants of the format rules (norvex_emulation/format_rules.json)
for the solver programs and the object model, at build time:

    python generate_format_rules.py RULES.json OUTPUT_DIRECTORY

makes OUTPUT_DIRECTORY/format_rules.h (C++, namespace nvx::rules) and
OUTPUT_DIRECTORY/FormatRules.cs (C#, Norvex.Shared.FormatRules): the unit
factors, the material defaults and the support kinds.  A file whose content
is unchanged is left alone, so that nothing that includes it is rebuilt.
Numbers are written as the host's repr writes them, which C++ and C# read
back as the same double."""

import json
import os
import sys

HEAD = ("Generated from norvex_emulation/format_rules.json by "
        "emulation/native/generate_format_rules.py: change the rules file, not this one.")


def pascal(key):
    return key[0].upper() + key[1:]


def number(value):
    return repr(float(value))


def number_lines(rules, indent, declaration):
    """The unit factors, then the material defaults (with their units), each
    declared by `declaration` % (name, value)."""
    lines = [indent + "// The SI value of one unit of imperial decks and rotation units."]
    lines += [indent + declaration % (pascal(unit), number(factor))
              for unit, factor in rules["units"].items()]
    lines += ["", indent + "// The material where a model or an input gives none, in SI units."]
    for key in rules["material"]["order"]:
        rule = rules["material"][key]
        unit = "  // " + rule["unit"] if rule["unit"] else ""
        lines.append(indent + declaration % (pascal(key) + "Default", number(rule["default"])) + unit)
    return lines


def kinds_text(kinds):
    """"ANCHOR, REST or GUIDE": the kinds as a message names them."""
    return kinds[0] if len(kinds) == 1 else ", ".join(kinds[:-1]) + " or " + kinds[-1]


def cxx(rules):
    kinds = rules["supportKinds"]
    lines = ["// " + HEAD, "#pragma once", "", "#include <string_view>", "",
             "namespace nvx::rules {", ""]
    lines += number_lines(rules, "", "inline constexpr double k%s = %s;")
    lines += ["", "// The support kinds, and the words a message names them with.",
              "inline constexpr std::string_view kSupportKinds[] = {%s};"
              % ", ".join(json.dumps(kind) for kind in kinds),
              "inline constexpr const char *kSupportKindsText = %s;" % json.dumps(kinds_text(kinds)),
              "", "}  // namespace nvx::rules", ""]
    return "\n".join(lines)


def csharp(rules):
    lines = ["// " + HEAD, "", "namespace Norvex.Shared", "{",
             "    internal static class FormatRules", "    {"]
    lines += number_lines(rules, "        ", "public const double %s = %s;")
    lines += ["", "        public static readonly string[] SupportKinds = { %s };"
              % ", ".join(json.dumps(kind) for kind in rules["supportKinds"]),
              "    }", "}", ""]
    return "\n".join(lines)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as stream:
            if stream.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path + ".tmp", "w", encoding="utf-8", newline="\n") as stream:
        stream.write(text)
    os.replace(path + ".tmp", path)


def generate(rules_path, directory):
    with open(rules_path, encoding="utf-8") as stream:
        rules = json.load(stream)
    os.makedirs(directory, exist_ok=True)
    write_if_changed(os.path.join(directory, "format_rules.h"), cxx(rules))
    write_if_changed(os.path.join(directory, "FormatRules.cs"), csharp(rules))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: generate_format_rules.py RULES.json OUTPUT_DIRECTORY")
    generate(sys.argv[1], sys.argv[2])
