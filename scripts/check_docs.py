#!/usr/bin/env python3
"""Fails when a doc names a path, file, identifier, option or variable in
backticks that no longer exists in the tree.

    check_docs.py [--root DIR] [DOC ...]

Without DOC it reads README.md, bench/README.md, CONTRIBUTING.md and
docs/*.md under the root (default: the repository this script lies in).
Only inline code spans are read (`like this`); indented blocks are commands
that the README's author ran, not names. Inside a span each word is
classified:

  path        has a "/" (a trailing "/" names a folder; "<x>" and "*" are
              wildcards): must match a file or folder under the root.
              Paths under build/, absolute paths and "../" paths are outputs
              or outside the tree, and are not checked.
  file        a bare name ending in a source or script suffix: some file in
              the tree must have that name.
  identifier  a C/C++ name with an "_" or an inner capital (zoxqm_status,
              sendDatagram, ZOXQM_IPC_DIR; a "NAME=value" word counts its
              NAME): must occur as a word in a file of the tree that is not
              a doc.
  option      a word like -foreground: must occur quoted ("-foreground") in
              the tree.

Everything else (subjects, plain words, numbers) is not checked. ALLOWED
holds the few names that are meant to exist outside the tree.
"""
import argparse
import fnmatch
import os
import re
import subprocess
import sys

# Names the docs use on purpose that no file of the tree defines.
ALLOWED = {
    "std::mutex",
    "std::unordered_map",
    "std::string",
}

SOURCE_SUFFIXES = (".c", ".h", ".cpp", ".hpp", ".sh", ".py", ".cmake", ".md",
                   ".json", ".txt", ".map")
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(?:::[A-Za-z_][A-Za-z0-9_]*)*$")
OPTION = re.compile(r"-[a-z][a-z0-9]*(?:-[a-z0-9]+)*$")


def tree_files(root):
    """Every file git knows of, tracked or new (ignored ones left out); a
    plain walk when the root is not a git work tree."""
    try:
        out = subprocess.run(
            ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
            check=True, capture_output=True).stdout.decode()
        files = [f for f in out.split("\0") if f and os.path.exists(os.path.join(root, f))]
        if files:
            return files
    except (OSError, subprocess.CalledProcessError):
        pass
    files = []
    for d, dirs, names in os.walk(root):
        dirs[:] = [x for x in dirs if not x.startswith(".") and x != "build"]
        files += [os.path.relpath(os.path.join(d, n), root) for n in names]
    return files


class Tree:
    def __init__(self, root, docs):
        self.files = tree_files(root)
        self.folders = set()
        for f in self.files:
            parts = f.split("/")[:-1]
            for i in range(1, len(parts) + 1):
                self.folders.add("/".join(parts[:i]))
        self.basenames = {os.path.basename(f) for f in self.files}
        # A module or program is named without its suffix: the stems of
        # files count as paths and names too.
        self.stems = {os.path.splitext(f)[0] for f in self.files}
        self.stem_names = {os.path.basename(s) for s in self.stems}
        self.top = {f.split("/")[0] for f in self.files}
        doc_set = {os.path.normpath(d) for d in docs}
        words, text = set(), []
        for f in self.files:
            if f.endswith(".md") or os.path.normpath(f) in doc_set:
                continue
            try:
                with open(os.path.join(root, f), "r", encoding="utf-8", errors="replace") as fh:
                    t = fh.read()
            except (OSError, UnicodeError):
                continue
            if "\0" in t:
                continue
            text.append(t)
            words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", t))
        self.words = words
        self.text = "\n".join(text)

    def has_path(self, path):
        folder = path.endswith("/")
        p = path.rstrip("/")
        pattern = re.sub(r"<[^>]*>", "*", p)
        if pattern == p and "*" not in p:
            return (p in self.folders or
                    (not folder and (p in self.files or p in self.stems)))
        if folder:
            return any(fnmatch.fnmatchcase(d, pattern) for d in self.folders)
        return any(fnmatch.fnmatchcase(f, pattern) for f in self.files) or any(
            fnmatch.fnmatchcase(d, pattern) for d in self.folders) or any(
            fnmatch.fnmatchcase(x, pattern) for x in self.stems)

    def has_file(self, name):
        pattern = re.sub(r"<[^>]*>", "*", name)
        return any(fnmatch.fnmatchcase(b, pattern) for b in self.basenames)


def words_of(span):
    """The words of a span, each with whether it stands first."""
    first = True
    for w in span.split():
        w = w.strip(",;:()[]\"'")
        if w.endswith("()"):
            w = w[:-2]
        if w:
            yield w, first
            first = False


def check_word(tree, w, first):
    """None when the word exists or is not a name; else why it fails."""
    if w in ALLOWED or w.startswith("."):
        return None
    if "=" in w and not w.startswith("-"):
        name = w.split("=", 1)[0]
        if re.fullmatch(r"[A-Z][A-Z0-9_]*", name):
            return None if name in tree.words else "no such variable"
        return None
    if "/" in w:
        if "://" in w or w.startswith(("/", "../", "build/", "$", "<")) or w == "/":
            return None
        if not re.fullmatch(r"[A-Za-z0-9_.<>*/+-]+", w):
            return None
        head = w.split("/")[0]
        if w.startswith("zoxqm/"):
            w = "include/" + w
        elif head not in tree.top:
            # Not a path of this tree: a benchmark's argument form
            # (BM_Send/1024) or a list of alternatives; its name is checked.
            return check_word(tree, head, first) if IDENT.fullmatch(head) else None
        return None if tree.has_path(w) else "no such path"
    if w.startswith("-"):
        # Our options are named first in a span; later ones belong to some
        # other program's command line.
        if first and OPTION.fullmatch(w) and len(w) > 2:
            found = re.search(r"(?<![\w-])" + re.escape(w) + r"(?![\w-])", tree.text)
            return None if found else "no such option"
        return None
    if w.endswith(SOURCE_SUFFIXES) and re.fullmatch(r"[A-Za-z0-9_.<>*+-]+", w):
        return None if tree.has_file(w) else "no such file"
    if IDENT.fullmatch(w):
        parts = w.split("::")
        interesting = any("_" in p.strip("_") or re.search(r"[a-z][A-Z]", p) for p in parts)
        if not interesting:
            return None
        missing = [p for p in parts if p not in tree.words and p not in tree.stem_names]
        return "no such name" if missing else None
    return None


def prose(text):
    """The doc with fenced and indented code blocks blanked out, so that line
    numbers stay and spans are read from the prose alone."""
    out, in_fence = [], False
    for line in text.split("\n"):
        fence = line.lstrip().startswith("```")
        if fence:
            in_fence = not in_fence
        code = fence or in_fence or line.startswith("    ") or line.startswith("\t")
        out.append("" if code else line)
    return "\n".join(out)


def check(root, docs):
    tree = Tree(root, docs)
    faults = []
    for doc in docs:
        with open(os.path.join(root, doc), encoding="utf-8") as fh:
            text = prose(fh.read())
        # A span may wrap onto the next line of its paragraph.
        for m in re.finditer(r"``?([^`]+?)``?", text):
            span = m.group(1)
            if "\n\n" in span:
                continue
            line = text.count("\n", 0, m.start()) + 1
            for w, first in words_of(span):
                why = check_word(tree, w, first)
                if why:
                    faults.append(f"{doc}:{line}: `{w}`: {why}")
    return faults


def default_docs(root):
    docs = ["README.md", "bench/README.md", "CONTRIBUTING.md"]
    d = os.path.join(root, "docs")
    if os.path.isdir(d):
        docs += sorted("docs/" + f for f in os.listdir(d) if f.endswith(".md"))
    return [x for x in docs if os.path.exists(os.path.join(root, x))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("docs", nargs="*")
    a = ap.parse_args()
    docs = a.docs or default_docs(a.root)
    faults = check(a.root, docs)
    for f in faults:
        print(f)
    print(f"{len(docs)} docs read, {len(faults)} stale names", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
