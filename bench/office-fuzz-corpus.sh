#!/bin/sh
# Unpacks the XML parts of the office tests' fixtures into a corpus folder for build/bench/office-xml-fuzz.
# usage: bench/office-fuzz-corpus.sh BUILD_DIR CORPUS_DIR
set -eu
build=$1
corpus=$2
fixtures=$build/tests/agent/office/fixtures
[ -d "$fixtures" ] || /usr/bin/python3 "$(dirname "$0")/../tests/agent/office/make_fixtures.py" "$fixtures"
mkdir -p "$corpus"
/usr/bin/python3 - "$fixtures" "$corpus" <<'PY'
import hashlib, os, sys, zipfile
fixtures, corpus = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(fixtures)):
    if not name.endswith((".docx", ".xlsx", ".pptx")):
        continue
    with zipfile.ZipFile(os.path.join(fixtures, name)) as archive:
        for entry in archive.namelist():
            if entry.endswith((".xml", ".rels")):
                data = archive.read(entry)[:65536]
                with open(os.path.join(corpus, hashlib.sha1(data).hexdigest()), "wb") as f:
                    f.write(data)
PY
