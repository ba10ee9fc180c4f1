#!/usr/bin/python3
"""Checks the Windows package that scripts/build-windows writes.

    tests/windows/check_package.py [--build-dir DIR] [--dist DIR]

The version is read from CMakeLists.txt's project(), the one place it is set, and the
package must carry it everywhere: in the zip's name and its one folder, in the build
folder's version.txt, and in the .exe's version resource (read back with pefile, string
and numeric versions alike). The zip must hold exactly the .exe, README.txt, SHA256SUMS
and the licence notices of what is linked into the .exe; the .exe must be stripped and be
the build's shipped copy byte for byte; every sum, inside the zip and beside it, must
verify. The .exe's application manifest must be there with what the program relies on
(asInvoker without UI access, Windows 10 and 11 as supported systems, UTF-8 as its code
page, the project's version). When the build signed the program (signing.txt in the
build folder), the signature must verify with osslsigncode against the CA file
(--ca-file; LOXEN_SIGN_CA_FILE; the system's CA bundle), name the signer the build
recorded, and cover exactly the stripped build; when it did not, the .exe must carry no
signature. Prints each problem found and exits 1 when there is any.
"""
import argparse
import hashlib
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

import pefile

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXE = "loxen-rtc-bridge.exe"
SYSTEM_CA_FILE = "/etc/ssl/certs/ca-certificates.crt"

# The manifest's namespaces, and the one identifier Windows 10 and 11 share.
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
WINDOWS_10_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
RT_MANIFEST = 24
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1

# The notices that must be in the package, each with a text it must hold: a file that is
# there but is not the notice it should be counts as missing.
REQUIRED_NOTICES = {
    "licenses/openssl/LICENSE.txt": "Apache License",
    "licenses/usrsctp/LICENSE.md": "Redistribution and use in source and binary forms",
    "licenses/mingw-w64/copyright": "mingw-w64-libraries/winpthreads",
    "licenses/gcc-runtime/copyright": "GCC RUNTIME LIBRARY EXCEPTION",
    "licenses/gcc-runtime/GPL-3": "GNU GENERAL PUBLIC LICENSE",
}
# Every other file is one of these, or a further notice under licenses/.
REQUIRED_FILES = {EXE, "README.txt", "SHA256SUMS"} | set(REQUIRED_NOTICES)


def project_version(cmakelists=ROOT / "CMakeLists.txt"):
    m = re.search(r"project\(\s*loxen-rtc-bridge\s+VERSION\s+([0-9]+(?:\.[0-9]+){0,3})\b",
                  cmakelists.read_text())
    if not m:
        raise SystemExit(f"no project(loxen-rtc-bridge VERSION ...) in {cmakelists}")
    return m.group(1)


def package_name(version):
    return f"loxen-rtc-bridge-{version}-win-x64"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def parse_sums(text):
    """sha256sum's format: "<64 hex>  <name>" (or " *<name>"), one a line."""
    sums, bad = {}, []
    for line in text.splitlines():
        m = re.fullmatch(r"([0-9a-f]{64}) [ *](.+)", line)
        if m:
            sums[m.group(2)] = m.group(1)
        elif line.strip():
            bad.append(line)
    return sums, bad


def version_resource(exe_bytes):
    """(strings, fixed) of the .exe's version resource: the StringFileInfo entries as
    text and the VS_FIXEDFILEINFO structure, or None for each part that is absent."""
    pe = pefile.PE(data=exe_bytes, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    strings = None
    for info in getattr(pe, "FileInfo", None) or []:
        for entry in info:
            if getattr(entry, "Key", b"") == b"StringFileInfo":
                strings = {}
                for table in entry.StringTable:
                    for k, v in table.entries.items():
                        strings[k.decode()] = v.decode()
    fixed = (getattr(pe, "VS_FIXEDFILEINFO", None) or [None])[0]
    return strings, fixed


def manifest(exe_bytes):
    """The manifest Windows reads at the program's start (resource 1 of type RT_MANIFEST)
    as bytes, or None."""
    pe = pefile.PE(data=exe_bytes, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in resources.entries if resources is not None else []:
        if kind.id != RT_MANIFEST:
            continue
        for res in kind.directory.entries:
            if res.id == CREATEPROCESS_MANIFEST_RESOURCE_ID and res.directory.entries:
                data = res.directory.entries[0].data.struct
                return pe.get_data(data.OffsetToData, data.Size)
    return None


def manifest_version(version):
    return ".".join((version.split(".") + ["0", "0", "0"])[:4])


def check_manifest(exe, version):
    text = manifest(exe)
    if text is None:
        return [f"{EXE} has no application manifest (RT_MANIFEST 1)"]
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        return [f"{EXE}: the manifest is not XML: {e}"]
    problems = []
    ident = root.find(ASM_V1 + "assemblyIdentity")
    want = {"name": "loxen-rtc-bridge", "version": manifest_version(version),
            "processorArchitecture": "amd64", "type": "win32"}
    got = {k: ident.get(k) if ident is not None else None for k in want}
    if got != want:
        problems.append(f"{EXE}: the manifest's assemblyIdentity is {got}, not {want}")
    level = root.find(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                      f"{ASM_V3}requestedExecutionLevel")
    got = (level.get("level"), level.get("uiAccess")) if level is not None else None
    if got != ("asInvoker", "false"):
        problems.append(f"{EXE}: the manifest's requestedExecutionLevel (level, uiAccess) is "
                        f"{got}, not ('asInvoker', 'false')")
    oses = [e.get("Id", "").lower() for e in root.iter(COMPAT + "supportedOS")]
    if WINDOWS_10_11 not in oses:
        problems.append(f"{EXE}: the manifest names no supportedOS for Windows 10 and 11 "
                        f"({WINDOWS_10_11}): {oses}")
    page = root.find(f"{ASM_V3}application/{ASM_V3}windowsSettings/{SETTINGS_2019}activeCodePage")
    if page is None or (page.text or "").strip() != "UTF-8":
        problems.append(f"{EXE}: the manifest's activeCodePage is not UTF-8")
    return problems


def signature_table(exe):
    """(file offset, size) of the Authenticode certificate table, or None when unsigned."""
    pe = pefile.PE(data=exe, fast_load=True)
    d = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    return (d.VirtualAddress, d.Size) if d.VirtualAddress and d.Size else None


def without_signature(exe):
    """The image as it was before signing: the certificate table (appended at the end by
    the signer) cut off and its directory entry cleared; the checksum the signer wrote
    anew is one of the stamps without_stamps() clears."""
    table = signature_table(exe)
    if table is None:
        return exe
    pe = pefile.PE(data=exe, fast_load=True)
    d = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    image = bytearray(exe[:table[0]])
    offset = d.get_file_offset()
    image[offset:offset + 8] = bytes(8)
    return bytes(image)


def read_signing(path):
    """What the build recorded in signing.txt: {"signed": bool, "subject": ...}, or None
    when there is no such file."""
    path = pathlib.Path(path)
    if not path.is_file():
        return None
    lines = path.read_text().splitlines()
    fields = dict(line.split("=", 1) for line in lines[1:] if "=" in line)
    return {"signed": bool(lines) and lines[0] == "signed", "subject": fields.get("subject"),
            "timestamped": fields.get("timestamped") == "yes"}


def check_signature(exe, signing, ca_file):
    """signing: what read_signing() gave for the build."""
    table = signature_table(exe)
    if not signing["signed"]:
        return [f"{EXE} carries a signature, but the build recorded none"] if table else []
    if table is None:
        return [f"{EXE} is not signed, though the build signed it"]
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / EXE
        path.write_bytes(exe)
        r = subprocess.run(["osslsigncode", "verify", "-in", str(path), "-CAfile", str(ca_file)],
                           capture_output=True, text=True)
    out = r.stdout + r.stderr
    problems = []
    if r.returncode != 0 or "Signature verification: ok" not in out:
        tail = " | ".join(line.strip() for line in out.splitlines()[-6:] if line.strip())
        problems.append(f"{EXE}: the signature does not verify against {ca_file}: {tail}")
    if "Message digest algorithm  : SHA256" not in out:
        problems.append(f"{EXE}: the signature's digest is not SHA-256")
    signer = re.search(r"Signer's certificate:.*?Subject: ([^\n]*)", out, re.S)
    if signing["subject"] and (signer is None or signer.group(1).strip() != signing["subject"]):
        problems.append(f"{EXE} is signed by {signer.group(1).strip() if signer else None!r}, "
                        f"not by {signing['subject']!r} as the build recorded")
    return problems


def without_stamps(exe):
    """The image with the two header fields strip writes anew on every run (the time
    stamp and the checksum) zeroed, so that two strips of one build compare equal."""
    pe = pefile.PE(data=exe, fast_load=True)
    image = bytearray(exe)
    for header, field in ((pe.FILE_HEADER, "TimeDateStamp"), (pe.OPTIONAL_HEADER, "CheckSum")):
        offset = header.get_field_absolute_offset(field)
        image[offset:offset + 4] = bytes(4)
    return bytes(image)


def numeric_version(version):
    parts = [int(p) for p in version.split(".")] + [0, 0, 0]
    major, minor, patch, tweak = parts[:4]
    return (major << 16) | minor, (patch << 16) | tweak


def check_exe(exe, version):
    problems = []
    try:
        pe = pefile.PE(data=exe, fast_load=True)
    except pefile.PEFormatError as e:
        return [f"{EXE} is not a PE file: {e}"]
    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        problems.append(f"{EXE} is not an x86-64 program")
    # A stripped image has no COFF symbol table and no DWARF sections (which the linker
    # names ".debug_*", or "/<n>" through the string table).
    names = [s.Name.rstrip(b"\0").decode(errors="replace") for s in pe.sections]
    debug = [n for n in names if n.startswith((".debug", "/"))]
    if pe.FILE_HEADER.PointerToSymbolTable or pe.FILE_HEADER.NumberOfSymbols or debug:
        problems.append(f"{EXE} is not stripped: {pe.FILE_HEADER.NumberOfSymbols} symbols, "
                        f"debug sections {debug}")

    strings, fixed = version_resource(exe)
    if strings is None:
        problems.append(f"{EXE} has no version resource (StringFileInfo)")
    else:
        for key in ("FileVersion", "ProductVersion"):
            if strings.get(key) != version:
                problems.append(f"{EXE}: {key} is {strings.get(key)!r}, not {version!r}")
        for key in ("ProductName", "FileDescription"):
            if not strings.get(key, "").strip():
                problems.append(f"{EXE}: {key} is empty or missing")
        if strings.get("OriginalFilename") not in (None, EXE):
            problems.append(f"{EXE}: OriginalFilename is {strings['OriginalFilename']!r}")
    if fixed is None:
        problems.append(f"{EXE} has no VS_FIXEDFILEINFO")
    else:
        want = numeric_version(version)
        for what in ("FileVersion", "ProductVersion"):
            got = (getattr(fixed, what + "MS"), getattr(fixed, what + "LS"))
            if got != want:
                problems.append(f"{EXE}: numeric {what} is {got[0] >> 16}.{got[0] & 0xffff}."
                                f"{got[1] >> 16}.{got[1] & 0xffff}, not {version}")
    problems += check_manifest(exe, version)
    return problems


def check(zip_path, version, ship_exe=None, build_exe=None, strip_tool=None, signing=None,
          ca_file=SYSTEM_CA_FILE):
    """The problems found in the package at zip_path (an empty list when it is right).
    ship_exe: the build's shipped copy, which the .exe in the zip must equal; build_exe
    and strip_tool: the .exe with symbols and the strip program, to check that the
    shipped copy is that very build, stripped (and signed); signing: what the build
    recorded (read_signing), to check the signature against ca_file, or None to leave
    the signature unchecked."""
    zip_path = pathlib.Path(zip_path)
    name = package_name(version)
    problems = []
    if zip_path.name != name + ".zip":
        problems.append(f"the zip is named {zip_path.name}, not {name}.zip")
    if not zip_path.is_file():
        return problems + [f"no package at {zip_path}"]
    data = zip_path.read_bytes()

    sum_file = zip_path.with_name(zip_path.name + ".sha256")
    if not sum_file.is_file():
        problems.append(f"no {sum_file.name} beside the zip")
    else:
        sums, bad = parse_sums(sum_file.read_text())
        if bad or list(sums) != [zip_path.name]:
            problems.append(f"{sum_file.name} does not name just {zip_path.name}: {sums} {bad}")
        elif sums[zip_path.name] != sha256(data):
            problems.append(f"{sum_file.name} does not match the zip")

    try:
        z = zipfile.ZipFile(io.BytesIO(data))
        bad_member = z.testzip()
    except zipfile.BadZipFile as e:
        return problems + [f"{zip_path.name} is not a zip: {e}"]
    if bad_member:
        problems.append(f"{bad_member} in the zip is corrupt")
    # One folder, named like the zip, holds everything; a package of another version is
    # still read through, so that every place the version falls behind is named.
    members = [i for i in z.infolist() if not i.is_dir()]
    tops = sorted({i.filename.split("/", 1)[0] for i in members if "/" in i.filename})
    top = tops[0] if len(tops) == 1 else name
    if len(tops) != 1 or top != name:
        problems.append(f"the zip's folders are {tops}, not just {name}/")
    files = {}
    for info in members:
        if not info.filename.startswith(top + "/"):
            problems.append(f"{info.filename} is outside the folder {top}/")
            continue
        files[info.filename[len(top) + 1:]] = z.read(info)

    for missing in sorted(REQUIRED_FILES - set(files)):
        problems.append(f"{missing} is missing from the zip")
    for extra in sorted(set(files) - REQUIRED_FILES):
        if not extra.startswith("licenses/"):
            problems.append(f"{extra} in the zip is not part of the package")
    for path, text in REQUIRED_NOTICES.items():
        if path in files and text.encode() not in files[path]:
            problems.append(f"{path} does not hold the notice it should ({text!r})")
    if "README.txt" in files and version.encode() not in files["README.txt"]:
        problems.append(f"README.txt does not name the version {version}")

    if "SHA256SUMS" in files:
        sums, bad = parse_sums(files["SHA256SUMS"].decode(errors="replace"))
        if bad:
            problems.append(f"SHA256SUMS has lines not in sha256sum's format: {bad}")
        listed, present = set(sums), set(files) - {"SHA256SUMS"}
        for f in sorted(present - listed):
            problems.append(f"SHA256SUMS has no sum for {f}")
        for f in sorted(listed - present):
            problems.append(f"SHA256SUMS lists {f}, which is not in the zip")
        for f in sorted(listed & present):
            if sums[f] != sha256(files[f]):
                problems.append(f"SHA256SUMS: the sum of {f} does not match")

    exe = files.get(EXE)
    if exe is not None:
        problems += check_exe(exe, version)
        if signing is not None:
            problems += check_signature(exe, signing, ca_file)
        if ship_exe is not None:
            ship = pathlib.Path(ship_exe).read_bytes()
            if sha256(ship) != sha256(exe):
                problems.append(f"{EXE} in the zip is not the shipped copy {ship_exe}")
            if build_exe is not None and strip_tool:
                with tempfile.TemporaryDirectory() as tmp:
                    out = pathlib.Path(tmp) / EXE
                    subprocess.run([strip_tool, "-o", str(out), str(build_exe)], check=True)
                    if without_stamps(out.read_bytes()) != without_stamps(without_signature(ship)):
                        problems.append(f"the shipped copy {ship_exe} is not {build_exe} "
                                        "stripped (left from another build?)")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", type=pathlib.Path, default=ROOT / "build-windows")
    ap.add_argument("--dist", type=pathlib.Path, default=ROOT / "dist")
    ap.add_argument("--ca-file", type=pathlib.Path,
                    default=os.environ.get("LOXEN_SIGN_CA_FILE") or SYSTEM_CA_FILE,
                    help="the CA certificates a signature must chain to")
    args = ap.parse_args()
    version = project_version()
    problems = []
    built = args.build_dir / "version.txt"
    if not built.is_file() or built.read_text().strip() != version:
        problems.append(f"{built} does not hold the project version {version}")
    signing = read_signing(args.build_dir / "signing.txt")
    if signing is None:
        problems.append(f"no {args.build_dir / 'signing.txt'}: whether the build signed is unknown")
    zip_path = args.dist / (package_name(version) + ".zip")
    problems += check(zip_path, version, ship_exe=args.build_dir / "ship" / EXE,
                      build_exe=args.build_dir / EXE,
                      strip_tool=shutil.which("x86_64-w64-mingw32-strip"), signing=signing,
                      ca_file=args.ca_file)
    for p in problems:
        print(f"check_package: {p}", file=sys.stderr)
    if problems:
        return 1
    strings, _ = version_resource((args.build_dir / "ship" / EXE).read_bytes())
    signed = (f"signed by {signing['subject']!r}"
              f"{'' if signing['timestamped'] else ' (not time-stamped)'}, verified against "
              f"{args.ca_file}" if signing["signed"] else "NOT SIGNED")
    print(f"check_package: {zip_path.name} is right: version {version}, "
          f"{strings['ProductName']!r}, {strings['FileDescription']!r}, manifest as required, "
          f"{signed}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
