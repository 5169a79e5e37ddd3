"""Lists what a wheel holds, or what installing it put into a folder, and
compares it with the expected list; used by 35-wheels.sh.

    wheel_contents.py wheel PATH.whl EXPECTED...
    wheel_contents.py installed DIR DISTRIBUTION EXPECTED...

In EXPECTED, a leading "DIST-INFO/" stands for the distribution's .dist-info
folder. For a wheel it also checks what an installer relies on: the file name
against WHEEL and METADATA, and every file's hash and size against RECORD.
For an installed distribution (DIR is site-packages or a --target folder) the
list is its installed RECORD; every file listed must exist, and a file of DIR
that no distribution's RECORD claims is reported too.
Exits 1 with the differences when anything is off.
"""

import base64
import hashlib
import pathlib
import re
import sys
import zipfile


def record_problems(wheel, dist_info):
    problems = []
    names = [n for n in wheel.namelist() if not n.endswith("/")]
    record_name = f"{dist_info}/RECORD"
    listed = {}
    for line in wheel.read(record_name).decode().splitlines():
        name, digest, size = line.rsplit(",", 2)
        if name in listed:
            problems.append(f"RECORD lists {name} twice")
        listed[name] = (digest, size)
    if listed.get(record_name) != ("", ""):
        problems.append("RECORD does not list itself without a hash")
    for name in names:
        if name == record_name:
            continue
        if name not in listed:
            problems.append(f"{name} is not in RECORD")
            continue
        data = wheel.read(name)
        digest = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        if listed[name] != (digest, str(len(data))):
            problems.append(f"{name}: RECORD says {listed[name]}, the file is {(digest, len(data))}")
    problems += [f"RECORD lists {name}, which is not in the wheel" for name in listed if name not in names]
    return problems


def header_fields(text):
    return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)


def check_wheel(path):
    """(names in the wheel, its .dist-info folder, problems found)."""
    match = re.fullmatch(r"([^-]+)-([^-]+)-([^-]+-[^-]+-[^-]+)\.whl", path.name)
    if not match:
        return [], "", [f"{path.name} is not a wheel file name"]
    distribution, version, tag = match.groups()
    dist_info = f"{distribution}-{version}.dist-info"
    with zipfile.ZipFile(path) as wheel:
        names = sorted(n for n in wheel.namelist() if not n.endswith("/"))
        missing = [f"{dist_info}/{n}" for n in ("METADATA", "WHEEL", "RECORD") if f"{dist_info}/{n}" not in names]
        if missing:
            return names, dist_info, [f"missing {', '.join(missing)}"]
        problems = record_problems(wheel, dist_info)
        wheel_fields = header_fields(wheel.read(f"{dist_info}/WHEEL").decode())
        metadata = header_fields(wheel.read(f"{dist_info}/METADATA").decode())
    if wheel_fields.get("Tag") != tag:
        problems.append(f"WHEEL says Tag: {wheel_fields.get('Tag')}, the file name {tag}")
    if wheel_fields.get("Root-Is-Purelib") != "false":
        problems.append("WHEEL does not say Root-Is-Purelib: false")
    if re.sub(r"[-_.]+", "_", metadata.get("Name", "")).lower() != distribution or metadata.get("Version") != version:
        problems.append(f"METADATA names {metadata.get('Name')} {metadata.get('Version')}, the file name "
                        f"{distribution} {version}")
    return names, dist_info, problems


def recorded(folder, dist_info):
    lines = (folder / dist_info / "RECORD").read_text().splitlines()
    return {line.rsplit(",", 2)[0] for line in lines if line}


def check_installed(folder, distribution):
    """(files the distribution installed, its .dist-info folder, problems found)."""
    dist_infos = sorted(p.name for p in folder.glob(f"{distribution}-*.dist-info"))
    if len(dist_infos) != 1:
        return [], "", [f"expected one {distribution}-*.dist-info in {folder}, found {dist_infos}"]
    dist_info = dist_infos[0]
    names = sorted(n for n in recorded(folder, dist_info) if "__pycache__" not in n)
    problems = [f"RECORD lists {n}, which is not there" for n in names if not (folder / n).is_file()]
    claimed = set().union(*(recorded(folder, p.name) for p in folder.glob("*.dist-info")))
    problems += [f"{p.relative_to(folder).as_posix()} belongs to no installed distribution"
                 for p in sorted(folder.rglob("*"))
                 if p.is_file() and "__pycache__" not in p.parts and p.relative_to(folder).as_posix() not in claimed]
    return names, dist_info, problems


def main():
    kind, path = sys.argv[1], pathlib.Path(sys.argv[2])
    if kind == "wheel":
        expected = sys.argv[3:]
        names, dist_info, problems = check_wheel(path)
    else:
        expected = sys.argv[4:]
        names, dist_info, problems = check_installed(path, sys.argv[3])
    expected = sorted(n.replace("DIST-INFO/", f"{dist_info}/", 1) for n in expected)
    print(f"{path}:")
    for name in names:
        print(f"    {name}")
    problems += [f"unexpected {n}" for n in names if n not in expected]
    problems += [f"missing {n}" for n in expected if n not in names]
    for problem in problems:
        print(f"  FAILED: {problem}")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
