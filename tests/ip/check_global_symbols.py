#!/usr/bin/env python3
"""Lists the external symbols that static libraries define outside the namespaces and the
global names they are allowed, and fails when there is any.

usage: check_global_symbols.py --nm NM --namespace osc --namespace korvane
           --global UdpSocket ... LIBRARY...

A symbol is allowed when its name (after the nm -C prefixes such as "vtable for ") lies in
one of the namespaces, in std or the compiler's support namespaces, or is one of the global
names or a member of one of them.
"""
import argparse
import re
import subprocess
import sys

PREFIXES = (
    "typeinfo for ", "typeinfo name for ", "vtable for ", "VTT for ", "construction vtable for ",
    "guard variable for ", "non-virtual thunk to ", "virtual thunk to ",
    "covariant return thunk to ", "transaction clone for ", "TLS init function for ",
    "TLS wrapper function for ",
)
# Emitted by the compiler for exception handling, not names of the code.
COMPILER_NAMES = ("DW.ref.", "__gxx_personality", "_GLOBAL__")
# AddressSanitizer's record of a global, named after it: the global's name is checked.
SANITIZER_PREFIXES = ("__odr_asan.", "__odr_asan_gen_")


def outermost_name(symbol):
    """The first component of a demangled name: 'A::B(int)' gives 'A', 'f(int)' gives 'f'.
    A template function's return type ('void std::sort<...>(...)') is skipped, and so is an
    ABI tag ('f[abi:cxx11](int)', a function returning std::string)."""
    for prefix in PREFIXES:
        if symbol.startswith(prefix):
            return outermost_name(symbol[len(prefix):])
    depth = 0
    start = 0
    for i, c in enumerate(symbol):
        if c in "<([":
            if depth == 0:
                return symbol[start:i]
            depth += 1
        elif c in ">)":
            depth -= 1
        elif depth == 0 and c == " ":
            start = i + 1  # a return type before the name
        elif depth == 0 and symbol.startswith("::", i):
            return symbol[start:i]
    return symbol[start:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--namespace", action="append", default=[])
    parser.add_argument("--global", dest="globals", action="append", default=[])
    parser.add_argument("libraries", nargs="+")
    args = parser.parse_args()
    allowed = set(args.namespace) | set(args.globals) | {"std", "__gnu_cxx", "__cxxabiv1"}

    offending = []
    for library in args.libraries:
        output = subprocess.run([args.nm, "-C", "--defined-only", "--extern-only", library],
                                check=True, capture_output=True, text=True).stdout
        for line in output.splitlines():
            match = re.match(r"^[0-9a-fA-F]*\s+([A-Za-z])\s+(.*)$", line)
            if not match:
                continue
            symbol = match.group(2)
            for prefix in SANITIZER_PREFIXES:
                if symbol.startswith(prefix):
                    symbol = symbol[len(prefix):]
            if symbol.startswith(COMPILER_NAMES):
                continue
            if outermost_name(symbol) not in allowed:
                offending.append(f"{library}: {symbol}")
    for entry in sorted(set(offending)):
        print(entry)
    if offending:
        print(f"{len(set(offending))} external symbols outside the allowed names")
        return 1
    print(f"{len(args.libraries)} libraries: no external symbol outside the allowed names")
    return 0


if __name__ == "__main__":
    sys.exit(main())
