#!/usr/bin/env python3
"""Each manual page against its program's --help: the options of the page's OPTIONS section and
the commands of its COMMANDS section are exactly those --help lists; the page has the sections a
user looks for and man renders it without a warning.

usage: check_manual_pages.py PROGRAM PAGE [PROGRAM PAGE ...]
"""
import os
import re
import subprocess
import sys
import tempfile

REQUIRED = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "ENVIRONMENT", "EXIT STATUS"]
OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")


def plain(roff):
    """The text of a roff line: font changes and quotes dropped, escaped dashes as dashes."""
    text = re.sub(r"\\f[BIRP]|\\c", "", roff).replace("\\-", "-").replace("\\e", "\\")
    text = re.sub(r"^\.[A-Z]+\s*", "", text)
    return text.replace('"', "")


def sections(source):
    found, name = {}, None
    for line in source.splitlines():
        if line.startswith(".SH "):
            name = line[4:].strip().strip('"')
            found[name] = []
        elif name is not None:
            found[name].append(line)
    return found


def tags(lines):
    """The tag line of each .TP paragraph."""
    return [plain(lines[i + 1]) for i, line in enumerate(lines[:-1]) if line.strip() == ".TP"]


def command_name(words):
    """"user add NAME" -> "user add"; "sign-in NAME" -> "sign-in"; "[serve]" -> "serve"."""
    first = words[0].strip("[]")
    if len(words) > 1 and re.fullmatch(r"[a-z]+", words[1]):
        return [first + " " + words[1]]
    if len(words) > 1 and re.fullmatch(r"[a-z|]+", words[1]) and "|" in words[1]:
        return [first + " " + action for action in words[1].split("|")]
    return [first]


def help_commands(text, program):
    out = set()
    for line in text.splitlines():
        body = re.sub(r"^usage:\s*", "", line).strip()
        if not body.startswith(program + " "):
            continue
        for alternative in body[len(program):].split(" | "):
            words = alternative.split()
            if words and not words[0].startswith("-") and re.fullmatch(r"\[?[a-z][a-z-]*\]?", words[0]):
                out.update(command_name(words))
    return out


def check(program, page):
    problems = []
    name = os.path.basename(program)
    with tempfile.TemporaryDirectory() as home:
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env.update(HOME=home, XDG_CONFIG_HOME=home + "/config", LANG="C.UTF-8")
        run = subprocess.run([program, "--help"], capture_output=True, text=True, env=env, timeout=60)
    if run.returncode != 0:
        return ["%s --help exited %d: %s" % (name, run.returncode, run.stderr)]
    helped = run.stdout
    with open(page, encoding="utf-8") as f:
        source = f.read()
    parts = sections(source)

    title = re.search(r"^\.TH\s+(\S+)\s+(\S+)", source, re.M)
    page_name, page_section = os.path.basename(page).rsplit(".", 1)
    if not title or title.group(1).replace("\\-", "-").lower() != page_name.lower() or title.group(2) != page_section:
        problems.append("%s: .TH does not name %s(%s)" % (page, page_name, page_section))
    for wanted in REQUIRED:
        if wanted not in parts:
            problems.append("%s: no %s section" % (page, wanted))

    in_help = set(OPTION.findall(helped))
    in_page = set(o for tag in tags(parts.get("OPTIONS", [])) for o in OPTION.findall(tag))
    for o in sorted(in_help - in_page):
        problems.append("%s: --help lists %s, the page's OPTIONS do not" % (page, o))
    for o in sorted(in_page - in_help):
        problems.append("%s: the page's OPTIONS list %s, --help does not" % (page, o))
    if not in_help:
        problems.append("%s --help lists no option" % name)

    commands_help = help_commands(helped, name)
    commands_page = set()
    for tag in tags(parts.get("COMMANDS", [])):
        commands_page.update(command_name(tag.split()))
    for c in sorted(commands_help - commands_page):
        problems.append("%s: --help lists the command '%s', the page's COMMANDS do not" % (page, c))
    for c in sorted(commands_page - commands_help):
        problems.append("%s: the page's COMMANDS list '%s', --help does not" % (page, c))

    # What man and groff say about the page, as lintian asks them.
    env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    rendered = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                              capture_output=True, text=True, env=env, timeout=60)
    if rendered.returncode != 0 or rendered.stderr.strip():
        problems.append("%s: man reports: %s" % (page, rendered.stderr.strip() or rendered.returncode))
    shown = subprocess.run(["man", "-l", page], capture_output=True, text=True, env=env, timeout=60)
    if shown.returncode != 0 or name not in shown.stdout:
        problems.append("%s: man -l shows no page for %s" % (page, name))
    print("%s: %d options, %d commands in step with --help" % (page, len(in_help), len(commands_help)))
    return problems


def main(args):
    if len(args) < 2 or len(args) % 2:
        print(__doc__)
        return 2
    problems = []
    for program, page in zip(args[::2], args[1::2]):
        problems += check(program, page)
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
