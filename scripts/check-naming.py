#!/usr/bin/env python3
"""Checks the naming convention of the tree: types, type aliases and enum
values CamelCase; functions and files snake_case. Prints one line per
offence and exits 1 when there is any.

It reads the sources as text, so it looks only at declarations that start a
line (the form clang-format leaves them in); names required by the standard
library or by a framework are listed below with the reason.
"""
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE_DIRS = ["vrax-core", "vrax-crypto", "vrax-cloak", "vrax-control", "vrax-dns", "vrax-config", "vrax-routing",
               "vrax-tun", "platform", "bin", "tools", "tests", "bench", "fuzz"]

CAMEL = re.compile(r"^[A-Z][A-Za-z0-9]*$")
SNAKE = re.compile(r"^[a-z][a-z0-9_]*$")
FILE = re.compile(r"^[a-z0-9][a-z0-9_]*(\.[a-z]+)+$")

# Member types that generic code looks up by these exact names (std::ranges,
# allocators, Asio's executor and completion-handler traits, transparent
# comparators).
STANDARD_MEMBER_TYPES = {
    "value_type", "size_type", "difference_type", "reference", "const_reference", "pointer",
    "const_pointer", "iterator", "const_iterator", "iterator_category", "element_type", "key_type",
    "mapped_type", "executor_type", "allocator_type", "is_transparent", "result_type", "char_type",
    "traits_type", "cancellation_slot_type",
}
# Functions whose names are fixed by a framework: libFuzzer's entry points and
# GoogleTest's fixture hooks.
FRAMEWORK_FUNCTIONS = {"LLVMFuzzerTestOneInput", "LLVMFuzzerInitialize", "SetUp", "TearDown", "SetUpTestSuite",
                       "TearDownTestSuite", "TestBody"}
# C libraries' own types, declared here only to keep their headers private.
EXTERNAL_TYPES = {"MMDB_s"}

TYPE_DECL = re.compile(r"^\s*(?:template\s*<[^>]*>\s*)?(class|struct|union|enum class|enum struct|enum)\s+"
                       r"(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)\s*(?:final\s*)?(?::[^:]|\{|;|$)")
ALIAS_DECL = re.compile(r"^\s*(?:template\s*<[^>]*>\s*)?using\s+([A-Za-z_]\w*)\s*=")
ENUM_BODY = re.compile(r"\benum\s+(?:class|struct)?\s*[A-Za-z_]\w*\s*(?::\s*[\w:]+\s*)?\{([^}]*)\}", re.S)
# A function declaration or definition that starts a line: return type, name, "(".
FUNCTION_DECL = re.compile(r"^(?:\s{0,2})(?!(?:return|co_return|co_await|co_yield|else|case|throw|delete|new|goto)\b)(?:(?:static|inline|constexpr|consteval|virtual|explicit|friend|"
                           r"\[\[nodiscard\]\])\s+)*(?:[\w:]+(?:<[^;{}()]*>)?[\s*&]+)+([A-Za-z_]\w*)\s*\(")
NOT_FUNCTION_WORDS = {"return", "co_return", "co_await", "co_yield", "else", "case", "new", "delete", "throw",
                      "using", "typedef", "goto", "sizeof", "decltype", "static_assert", "operator"}


def tracked_files():
    out = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", *SOURCE_DIRS],
                         cwd=ROOT, capture_output=True, text=True, check=True).stdout
    return [ROOT / line for line in out.splitlines() if (ROOT / line).exists()]


def strip_comments_and_strings(text):
    text = re.sub(r'R"(\w*)\((?:.|\n)*?\)\1"', '""', text)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(?:\\.|[^'\\\n])*'", "''", text)
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def declared_types(path):
    text = strip_comments_and_strings(path.read_text(encoding="utf-8", errors="replace"))
    return {m.group(2) for m in map(TYPE_DECL.match, text.splitlines()) if m}


def check_file(path, offences, all_types):
    rel = path.relative_to(ROOT)
    if path.suffix in (".cpp", ".hpp", ".h", ".py", ".sh") and not FILE.match(path.name):
        offences.append(f"{rel}: file name `{path.name}` is not snake_case")
    if path.suffix not in (".cpp", ".hpp"):
        return
    text = strip_comments_and_strings(path.read_text(encoding="utf-8", errors="replace"))
    type_names = set()
    for lineno, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("#"):
            continue
        if m := TYPE_DECL.match(line):
            type_names.add(m.group(2))
            if m.group(2) not in EXTERNAL_TYPES and not CAMEL.match(m.group(2)):
                offences.append(f"{rel}:{lineno}: {m.group(1)} `{m.group(2)}` is not CamelCase")
        elif m := ALIAS_DECL.match(line):
            name = m.group(1)
            if name not in STANDARD_MEMBER_TYPES and not CAMEL.match(name):
                offences.append(f"{rel}:{lineno}: type alias `{name}` is not CamelCase")
        elif m := FUNCTION_DECL.match(line):
            name = m.group(1)
            # A CamelCase name here is a constructor; an all-caps one a macro such as TEST(…).
            if (name in NOT_FUNCTION_WORDS or name in FRAMEWORK_FUNCTIONS or name in all_types
                    or re.match(r"^[A-Z][A-Z0-9_]*$", name) or SNAKE.match(name)):
                continue
            offences.append(f"{rel}:{lineno}: function `{name}` is not snake_case")
    for body in ENUM_BODY.finditer(text):
        lineno = text.count("\n", 0, body.start()) + 1
        for item in body.group(1).split(","):
            name = item.split("=")[0].strip()
            if name and not CAMEL.match(name):
                offences.append(f"{rel}:{lineno}: enum value `{name}` is not CamelCase")


def main():
    offences = []
    paths = [p for p in tracked_files() if p.suffix in (".cpp", ".hpp")]
    all_types = set().union(*(declared_types(p) for p in paths))
    for path in tracked_files():
        check_file(path, offences, all_types)
    for line in offences:
        print(line)
    if offences:
        print(f"{len(offences)} naming offence(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
