#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Lowers main.cpp's wait, from its first comment down to write_all, to C.

CBMC's C++ front end drops default member initializers and misreads digit
separators without a word, so the proof runs on C made from the source.
Each construct below is one the wait uses and C says the same way; any
other is refused by name, so nothing reaches the checker half understood.

    tests/proof/lower.py MAIN_CPP OUT_C
"""
import re
import sys

FIRST = "// Standard output, or standard error for the report"
LAST = "int write_all("

# The clock is read through the C++ library, which the checker cannot
# parse; the harness stands in for it, but only for this very body.
CLOCK = ("return std::chrono::duration_cast<std::chrono::nanoseconds>("
         "std::chrono::steady_clock::now().time_since_epoch()).count();")

# Types of the C library that C names with `struct`.
C_STRUCTS = {"timeval", "timespec", "pollfd", "epoll_event", "stat"}
# Types C spells the same, or through a header the harness includes.
PLAIN_TYPES = {"int", "bool", "long", "void", "char", "ssize_t", "socklen_t",
               "sigset_t", "suseconds_t", "int64_t", "size_t"}

# C++ that must not survive lowering, each named by what it is.
LEFTOVERS = [
    (r"::", "a qualified name"),
    (r"\bconstexpr\b", "constexpr"),
    (r"\bclass\b", "a class"),
    (r"\btemplate\b|<\s*typename", "a template"),
    (r"\bnamespace\b|\busing\b", "a namespace"),
    (r"\bnullptr\b", "nullptr"),
    (r"_cast\s*<", "a C++ cast"),
    (r"\bauto\b", "auto"),
    (r"\boperator\b", "an operator"),
    (r"\bnew\b|\bdelete\b", "new or delete"),
    (r"\bthis\b", "this"),
    (r"\[\[", "an attribute"),
    (r"'", "a character literal or digit separator"),
    (r"\"", "a string literal"),
    (r"\b(try|catch|throw|noexcept|explicit|virtual|mutable|decltype|"
     r"typename|static_assert|alignas|thread_local)\b", "a C++ keyword"),
    (r"\w\s*\{\s*\}", "a value-initialized temporary"),
    (r"(?<![\w)\]])\s*\[[^\]]*\]\s*\(", "a lambda"),
    (r"\.\s*\w+\s*\(", "a member function call"),
    (r"\btrue\b|\bfalse\b", None),
]


class Refused(Exception):
    pass


def refuse(line_no, what, text):
    raise Refused(f"main.cpp:{line_no}: {what} the lowering does not know: "
                  f"{text.strip()}")


def matching(text, start, open_ch, close_ch):
    """Index just past the bracket that closes the one at text[start]."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == open_ch:
            depth += 1
        elif text[i] == close_ch:
            depth -= 1
            if depth == 0:
                return i + 1
    return -1


def split_args(text):
    args, depth, cur = [], 0, ""
    for ch in text:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            args.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        args.append(cur.strip())
    return args


def section(source):
    lines = source.split("\n")
    try:
        first = next(i for i, l in enumerate(lines) if l.startswith(FIRST))
        last_head = next(i for i, l in enumerate(lines)
                         if i > first and l.startswith(LAST))
        last = next(i for i, l in enumerate(lines)
                    if i > last_head and l == "}")
    except StopIteration:
        raise Refused("main.cpp: the wait's section, from the comment "
                      f"'{FIRST}' down to write_all's end, is not there")
    return first, lines[first:last + 1]


def strip_comment(line):
    return re.sub(r"//.*$", "", line)


class Lowering:
    def __init__(self):
        self.structs = {}      # name -> [(type, member, init or None)]
        self.destructible = {"descriptor"}
        self.enums = {}        # name -> [values]
        self.functions = {}    # name -> [bool: parameter is a reference]

    # Expressions: the same in C once these spellings are replaced.
    def expression(self, no, text):
        text = re.sub(r"(?<=[0-9a-fA-F])'(?=[0-9a-fA-F])", "", text)
        text = text.replace("std::int64_t", "int64_t")
        text = text.replace("std::size_t", "size_t")
        text = re.sub(r"\bnullptr\b", "((void *)0)", text)
        for enum, values in self.enums.items():
            text = re.sub(rf"\b{enum}::(\w+)\b",
                          lambda m: self.enum_value(no, enum, m), text)
        # int64_t{x}: a conversion that C++ allows only without loss.
        while True:
            m = re.search(r"\b(int64_t|int|long)\s*\{", text)
            if not m:
                break
            end = matching(text, m.end() - 1, "{", "}")
            inner = text[m.end():end - 1]
            if end < 0 or not inner.strip() or "," in inner:
                refuse(no, "a braced conversion", text)
            text = f"{text[:m.start()]}(({m.group(1)})({inner})){text[end:]}"
        while True:
            m = re.search(r"\bstatic_cast\s*<\s*([\w\s]+?)\s*>\s*\(", text)
            if not m:
                break
            end = matching(text, m.end() - 1, "(", ")")
            kind = m.group(1).strip()
            if end < 0 or kind not in PLAIN_TYPES:
                refuse(no, "a cast", text)
            inner = text[m.end():end - 1]
            text = f"{text[:m.start()]}(({kind})({inner})){text[end:]}"
        # std::min of one type is the conditional, whose arguments must
        # have no effects, as they are read twice.
        while True:
            m = re.search(r"\bstd::min\s*\(", text)
            if not m:
                break
            end = matching(text, m.end() - 1, "(", ")")
            args = split_args(text[m.end():end - 1])
            if len(args) != 2 or any(re.search(r"\(|\+\+|--|[^=!<>]=[^=]", a)
                                     for a in args):
                refuse(no, "a std::min", text)
            a, b = args
            text = f"{text[:m.start()]}(({b}) < ({a}) ? ({b}) : ({a})){text[end:]}"
        # A descriptor's members, as functions of the model in stubs.h.
        path = r"([A-Za-z_]\w*(?:(?:\.|->)[A-Za-z_]\w*)*)"
        for method in ("get", "release"):
            text = re.sub(path + r"\s*\.\s*" + method + r"\s*\(\s*\)",
                          rf"descriptor_{method}(&(\1))", text)
        while True:
            m = re.search(path + r"\s*\.\s*reset\s*\(", text)
            if not m:
                break
            end = matching(text, m.end() - 1, "(", ")")
            inner = text[m.end():end - 1].strip() or "-1"
            text = (f"{text[:m.start()]}descriptor_reset(&({m.group(1)}), "
                    f"{inner}){text[end:]}")
        for name in self.structs:
            text = re.sub(rf"\b{name}\s*\{{\s*\}}", f"{name}__init()", text)
        return text

    def enum_value(self, no, enum, m):
        if m.group(1) not in self.enums[enum]:
            refuse(no, f"a value of {enum}", m.group(0))
        return f"{enum}__{m.group(1)}"

    def member_type(self, no, text):
        text = text.strip().replace("std::int64_t", "int64_t")
        text = text.replace("std::size_t", "size_t")
        if text in PLAIN_TYPES or text in self.enums or text in self.structs \
                or text == "descriptor":
            return text
        refuse(no, "a type", text)

    def lower(self, source):
        start, lines = section(source)
        out = []
        i = 0

        def emit(no, text):
            out.append(f'#line {no} "main.cpp"\n{text}')

        while i < len(lines):
            no = start + i + 1
            line = strip_comment(lines[i]).rstrip()
            if not line.strip():
                i += 1
                continue
            m = re.match(r"constexpr (std::int64_t|int) (\w+) = (.*);$", line)
            if m:
                kind = m.group(1).replace("std::", "")
                emit(no, f"static const {kind} {m.group(2)} = "
                         f"{self.expression(no, m.group(3))};")
                i += 1
                continue
            m = re.match(r"enum class (\w+) \{$", line)
            if m:
                values = []
                i += 1
                while strip_comment(lines[i]).strip() != "};":
                    v = strip_comment(lines[i]).strip()
                    if v:
                        vm = re.fullmatch(r"(\w+),?", v)
                        if not vm:
                            refuse(start + i + 1, "an enumerator", v)
                        values.append(vm.group(1))
                    i += 1
                name = m.group(1)
                self.enums[name] = values
                emit(no, f"typedef enum {{ " +
                     ", ".join(f"{name}__{v}" for v in values) +
                     f" }} {name};")
                i += 1
                continue
            m = re.match(r"struct (\w+) \{$", line)
            if m:
                i = self.struct(m.group(1), lines, i, start, emit)
                continue
            m = re.match(r"([\w:]+) (\w+)\((.*)\) \{$", line)
            if not m and re.match(r"[\w:]+ \w+\(", line):
                # A signature that runs on to the next lines.
                j = i
                while not strip_comment(lines[j]).rstrip().endswith("{"):
                    j += 1
                joined = " ".join(strip_comment(l).strip()
                                  for l in lines[i:j + 1])
                m = re.match(r"([\w:]+) (\w+)\((.*)\) \{$", joined)
                if m:
                    lines[i:j + 1] = [joined] + [""] * (j - i)
            if m:
                i = self.function(m, lines, i, start, emit)
                continue
            refuse(no, "a declaration", line)
        return "\n".join(out) + "\n"

    def struct(self, name, lines, i, start, emit):
        members = []
        no = start + i + 1
        i += 1
        while strip_comment(lines[i]).strip() != "};":
            text = strip_comment(lines[i]).strip()
            mno = start + i + 1
            i += 1
            if not text:
                continue
            m = re.fullmatch(r"([\w:]+) (\w+)(?: = (.*)|\{(.*)\});", text)
            if not m:
                # A member left to default initialization holds garbage;
                # none is expected, so one is refused.
                refuse(mno, "a member without its initializer", text)
            kind = self.member_type(mno, m.group(1))
            init = m.group(3) if m.group(3) is not None else m.group(4)
            members.append((kind, m.group(2),
                            self.expression(mno, init), mno))
        self.structs[name] = members
        if any(k in self.destructible for k, _, _, _ in members):
            self.destructible.add(name)
        body = "".join(f"{k} {n}; " for k, n, _, _ in members)
        emit(no, f"typedef struct {name} {{ {body}}} {name};")
        init = []
        for k, n, v, mno in members:
            value = f"descriptor_make({v})" if k == "descriptor" else v
            init.append(f'#line {mno} "main.cpp"\n    value.{n} = {value};')
        emit(no, f"static {name} {name}__init(void) {{\n    {name} value;\n" +
             "\n".join(init) + "\n    return value;\n}")
        if name in self.destructible:
            parts = " ".join(f"descriptor__destroy(&value->{n});"
                             for k, n, _, _ in members if k == "descriptor")
            emit(no, f"static void {name}__destroy({name} *value) {{ {parts} }}")
        emit(no, f"#ifndef TP_START_{name}\n#define TP_START_{name} {name}__init\n#endif")
        return i + 1

    def function(self, m, lines, i, start, emit):
        result, name, params = m.groups()
        no = start + i + 1
        if name in self.functions:
            refuse(no, "an overloaded function", name)
        result = self.member_type(no, result)
        refs, lowered = [], []
        for p in split_args(params):
            pm = re.fullmatch(r"(const )?([\w:]+)(\*|&)? ?(\w+)", p)
            if not pm:
                refuse(no, "a parameter", p)
            kind = self.member_type(no, pm.group(2))
            refs.append(pm.group(3) == "&")
            star = "*" if pm.group(3) else ""
            lowered.append(f"{pm.group(1) or ''}{kind} {star}{pm.group(4)}")
        self.functions[name] = refs
        ref_names = [split_args(params)[k].split()[-1].lstrip("&")
                     for k, r in enumerate(refs) if r]
        j = i + 1
        while lines[j] != "}":
            j += 1
        body = lines[i + 1:j]
        # A return that runs on to the next lines is taken as one line.
        for k in range(len(body)):
            text = strip_comment(body[k]).rstrip()
            if re.search(r"\breturn\b", text) and not text.endswith(";"):
                n = k
                while not strip_comment(body[n]).rstrip().endswith(";"):
                    n += 1
                body[k] = " ".join([text] + [strip_comment(body[x]).strip()
                                            for x in range(k + 1, n + 1)])
                for x in range(k + 1, n + 1):
                    body[x] = ""
        # What each function returns, where a harness may look at it.
        emit(no, f"#ifndef TP_RETURN_{name}\n#define TP_RETURN_{name}(value) "
                 f"(value)\n#endif")
        emit(no, f"{result} {name}({', '.join(lowered) or 'void'}) {{")
        joined = " ".join(strip_comment(l).strip() for l in body).split()
        names = ", ".join(p.split()[-1].lstrip("*&") for p in lowered)
        emit(no, f"#ifdef TP_ENTER_{name}\n    TP_ENTER_{name}({names});\n#endif")
        if name == "now_ns":
            if "".join(joined) != CLOCK.replace(" ", ""):
                refuse(no + 1, "a clock reading", " ".join(joined))
            emit(no + 1, "    return tp_now_ns();")
            emit(start + j + 1, "}")
            return j + 1
        # Objects with a destructor: where each is destroyed, and that no
        # jump leaves its block before then.
        scope_locals = []   # (depth, name, type)
        depth = 1
        for k, raw in enumerate(body):
            lno = start + i + 2 + k
            text = strip_comment(raw).rstrip()
            if not text.strip():
                continue
            text = self.statement(lno, text, name, ref_names)
            opened = text.count("{") - text.count("}")
            stripped = text.strip()
            dm = re.match(r"(\s*)(\w+) (\w+)( = .*)?;$", text)
            if dm and dm.group(2) in self.destructible:
                scope_locals.append((depth, dm.group(3), dm.group(2)))
            if re.search(r"\b(return|break|continue|goto)\b", stripped):
                live = [l for l in scope_locals]
                inner = [l for l in live if l[0] > 1]
                if inner:
                    refuse(lno, f"a jump out of the scope of {inner[-1][1]}",
                           raw)
                if live and re.search(r"\bgoto\b", stripped):
                    refuse(lno, "a jump past a destructor", raw)
                if live and re.search(r"\breturn\b", stripped):
                    rm = re.fullmatch(r"(\s*)return (.*);", text)
                    if not rm:
                        refuse(lno, "a return past a destructor", raw)
                    kills = " ".join(f"{t}__destroy(&{n});"
                                     for _, n, t in reversed(live))
                    text = (f"{rm.group(1)}{{ {result} tp_result = "
                            f"({rm.group(2)}); {kills} return tp_result; }}")
            new_depth = depth + opened
            if stripped.startswith("}") or new_depth < depth:
                ending = [l for l in scope_locals if l[0] > new_depth]
                if ending:
                    kills = " ".join(f"{t}__destroy(&{n});"
                                     for _, n, t in reversed(ending))
                    text = text.replace("}", kills + " }", 1)
                    scope_locals = [l for l in scope_locals
                                    if l[0] <= new_depth]
            depth = new_depth
            if stripped == "for (;;) {":
                # The loop's head, where a harness may look at the state.
                text += (f"\n#ifdef TP_LOOP_{name}\n    TP_LOOP_{name}({names});"
                         "\n#endif")
            emit(lno, text)
        if scope_locals and result == "void":
            refuse(start + j + 1, "a destructor at a function's end", name)
        emit(start + j + 1, "}")
        return j + 1

    def statement(self, no, text, function, ref_names):
        text = self.expression(no, text)
        if re.search(r"\breturn\b", text):
            rm = re.fullmatch(r"(.*\breturn )(.+);(\s*\}?)", text)
            if not rm or "return" in rm.group(2):
                refuse(no, "a return", text)
            text = f"{rm.group(1)}TP_RETURN_{function}({rm.group(2)});{rm.group(3)}"
        elif re.search(r"\breturn\b", text):
            refuse(no, "a return", text)
        # Locals: C's types, and objects made as C++ makes them.
        m = re.fullmatch(r"(\s*)(\w+) (\w+)(\{(.*)\})?;", text)
        if m and m.group(2) in C_STRUCTS:
            init = m.group(5)
            text = (f"{m.group(1)}struct {m.group(2)} {m.group(3)}" +
                    ("" if m.group(4) is None else
                     f" = {{{init if init.strip() else '0'}}}") + ";")
        elif m and m.group(2) == "descriptor" and m.group(4):
            text = f"{m.group(1)}descriptor {m.group(3)} = descriptor_make({m.group(5)});"
        elif m and m.group(2) in self.structs and not m.group(4):
            text = f"{m.group(1)}{m.group(2)} {m.group(3)} = TP_START_{m.group(2)}();"
        elif m and m.group(4):
            refuse(no, "an object made with braces", text)
        # Calls to the section's own functions pass references as pointers.
        for callee, refs in self.functions.items():
            pos = 0
            while True:
                cm = re.compile(rf"\b{callee}\s*\(").search(text, pos)
                if not cm:
                    break
                end = matching(text, cm.end() - 1, "(", ")")
                args = split_args(text[cm.end():end - 1])
                if len(args) != len(refs):
                    refuse(no, f"a call of {callee} with {len(args)} arguments",
                           text)
                for k, is_ref in enumerate(refs):
                    if not is_ref:
                        continue
                    if not re.fullmatch(r"\w+", args[k]):
                        refuse(no, "a reference to an expression", text)
                    args[k] = (f"@{args[k]}" if args[k] in ref_names
                               else f"&{args[k]}")
                call = f"{callee}({', '.join(args)})"
                text = text[:cm.start()] + call + text[end:]
                pos = cm.start() + len(call)
        # A reference parameter is the object it names.
        for r in ref_names:
            text = re.sub(rf"(?<![@&\w]){r}\s*\.\s*", f"{r}->", text)
            text = re.sub(rf"(?<![@&\w.>]){r}\s*=(?!=)", f"*{r} =", text)
            if re.search(rf"(?<![@&\w.>*]){r}\b(?!->)", text):
                refuse(no, f"a use of the reference {r}", text)
        text = text.replace("@", "")
        m = re.search(r"\b(\w+) (\w+)\s*=", text)
        return text


def check(c_text):
    for no, line in enumerate(c_text.split("\n"), 1):
        if line.startswith("#"):
            continue
        for pattern, what in LEFTOVERS:
            if what and re.search(pattern, line):
                raise Refused(f"lowered line {no}: {what} is left after "
                              f"lowering: {line.strip()}")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: lower.py MAIN_CPP OUT_C")
    with open(sys.argv[1], encoding="utf-8") as f:
        source = f.read()
    try:
        lowering = Lowering()
        c_text = lowering.lower(source)
        check(c_text)
    except Refused as e:
        sys.exit(f"lower.py: refused: {e}")
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("/* Lowered from main.cpp by tests/proof/lower.py. */\n")
        f.write(c_text)


if __name__ == "__main__":
    main()
