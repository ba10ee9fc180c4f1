"""The package check must catch what a broken package would get wrong.

Each case repacks the package scripts/build-windows wrote with one fault (the .exe
without its version resource, another version in it, the .exe with its symbols, a
licence missing, a sum that does not match, ...) and expects check_package to name it;
the same repacking without a fault passes, so each failure is its fault's. Skipped when
the Windows package has not been built (LOXEN_WIN_BUILD_DIR and LOXEN_WIN_DIST say
where it is, as for scripts/build-windows).
"""
import hashlib
import io
import os
import pathlib
import shutil
import subprocess
import zipfile

import pefile
import pytest

import check_package as cp

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("LOXEN_WIN_BUILD_DIR", ROOT / "build-windows"))
DIST = pathlib.Path(os.environ.get("LOXEN_WIN_DIST", ROOT / "dist"))
VERSION = cp.project_version()
NAME = cp.package_name(VERSION)
ZIP = DIST / (NAME + ".zip")
# What the build recorded about signing, and the CA file its signature chains to
# (scripts/test-windows signs with a throwaway certificate and names it here).
SIGNING = cp.read_signing(BUILD / "signing.txt")
CA_FILE = os.environ.get("LOXEN_SIGN_CA_FILE") or cp.SYSTEM_CA_FILE

pytestmark = pytest.mark.skipif(not ZIP.is_file() or not (BUILD / "ship" / cp.EXE).is_file(),
                                reason=f"no Windows package at {ZIP}")


def package_files():
    with zipfile.ZipFile(ZIP) as z:
        return {i.filename[len(NAME) + 1:]: z.read(i) for i in z.infolist() if not i.is_dir()}


def sums_of(files):
    return "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n"
                   for name, data in sorted(files.items()) if name != "SHA256SUMS").encode()


def repack(tmp, files, resum=True, zip_name=NAME + ".zip", outer_sum=True):
    """Writes files as a package zip (with SHA256SUMS made anew when resum) and its sum
    file beside it; returns the zip's path."""
    files = dict(files)
    if resum:
        files["SHA256SUMS"] = sums_of(files)
    path = tmp / zip_name
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        for name, data in sorted(files.items()):
            z.writestr(f"{NAME}/{name}", data)
    path.write_bytes(buf.getvalue())
    if outer_sum:
        (tmp / (zip_name + ".sha256")).write_text(
            f"{hashlib.sha256(buf.getvalue()).hexdigest()}  {zip_name}\n")
    return path


def without_resource(exe, tmp):
    src, out = tmp / "in.exe", tmp / "out.exe"
    src.write_bytes(exe)
    subprocess.run(["x86_64-w64-mingw32-objcopy", "--remove-section=.rsrc", str(src), str(out)],
                   check=True)
    return out.read_bytes()


def with_string_version(exe, _tmp):
    # Another version of the same length, in the UTF-16 of the resource's strings.
    other = VERSION[:-1] + ("1" if VERSION[-1] != "1" else "2")
    old, new = VERSION.encode("utf-16-le"), other.encode("utf-16-le")
    assert old in exe
    return exe.replace(old, new)


def with_numeric_version(exe, _tmp):
    pe = pefile.PE(data=exe)
    offset = pe.VS_FIXEDFILEINFO[0].get_file_offset() + 8  # after signature, struc version
    image = bytearray(exe)
    image[offset:offset + 4] = (0x00070003).to_bytes(4, "little")  # FileVersionMS: 7.3
    return bytes(image)


def replace_in_manifest(old, new):
    # The manifest is stored as it was written (UTF-8), so a fault of the same length
    # is made in place.
    def edit(exe, _tmp):
        assert len(old) == len(new) and exe.count(old) == 1, old
        return exe.replace(old, new)
    return edit


def without_manifest(exe, _tmp):
    # The resource's type is renamed from RT_MANIFEST (24) to 25: Windows would no
    # longer find it.
    pe = pefile.PE(data=exe)
    kind = next(e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id == cp.RT_MANIFEST)
    image = bytearray(exe)
    offset = kind.struct.get_field_absolute_offset("Name")
    image[offset:offset + 4] = (25).to_bytes(4, "little")
    return bytes(image)


def tamper_exe(fn):
    def edit(files, tmp):
        files[cp.EXE] = fn(files[cp.EXE], tmp)
        return files
    return edit


def drop(name):
    def edit(files, _tmp):
        del files[name]
        return files
    return edit


def put(name, data):
    def edit(files, _tmp):
        files[name] = data(files) if callable(data) else data
        return files
    return edit


# (case, edit of the files, SHA256SUMS made anew, a text the problems must hold)
CASES = [
    ("no version resource", tamper_exe(without_resource), True, "has no version resource"),
    ("another version string", tamper_exe(with_string_version), True, "FileVersion is"),
    ("another numeric version", tamper_exe(with_numeric_version), True, "numeric FileVersion is 7.3"),
    ("exe with symbols", put(cp.EXE, lambda f: (BUILD / cp.EXE).read_bytes()), True, "is not stripped"),
    ("OpenSSL licence missing", drop("licenses/openssl/LICENSE.txt"), True,
     "licenses/openssl/LICENSE.txt is missing"),
    ("GCC runtime notice is another file",
     put("licenses/gcc-runtime/copyright", lambda f: f["licenses/mingw-w64/copyright"]), True,
     "licenses/gcc-runtime/copyright does not hold"),
    ("no manifest", tamper_exe(without_manifest), True, "has no application manifest"),
    ("manifest asks for UI access",
     tamper_exe(replace_in_manifest(b'uiAccess="false"', b'uiAccess="true" ')), True,
     "requestedExecutionLevel (level, uiAccess) is ('asInvoker', 'true')"),
    ("manifest without Windows 10 and 11",
     tamper_exe(replace_in_manifest(b"8e0f7a12-bfb3", b"1f676c76-80e1")), True,
     "names no supportedOS for Windows 10 and 11"),
    ("manifest of another version",
     tamper_exe(replace_in_manifest(f'version="{cp.manifest_version(VERSION)}"'.encode(),
                                    f'version="{cp.manifest_version(VERSION)[:-1]}7"'.encode())),
     True, "the manifest's assemblyIdentity is"),
    ("manifest in the ANSI code page",
     tamper_exe(replace_in_manifest(b">UTF-8</activeCodePage>", b">UTF-7</activeCodePage>")),
     True, "activeCodePage is not UTF-8"),
    ("README missing", drop("README.txt"), True, "README.txt is missing"),
    ("stray file", put("loxen-rtc-bridge.pdb", b"x"), True, "is not part of the package"),
    ("a sum does not match", put("README.txt", b"changed"), False,
     "the sum of README.txt does not match"),
    ("a file without a sum", put("licenses/extra.txt", b"x"), False, "no sum for licenses/extra.txt"),
    ("SHA256SUMS missing", drop("SHA256SUMS"), False, "SHA256SUMS is missing"),
]


def run_check(zip_path, ship_exe):
    return cp.check(zip_path, VERSION, ship_exe=ship_exe)


def test_repacked_package_without_a_fault_passes(tmp_path):
    files = package_files()
    assert SIGNING is not None, "the build wrote no signing.txt"
    assert cp.check(ZIP, VERSION, ship_exe=BUILD / "ship" / cp.EXE, build_exe=BUILD / cp.EXE,
                    strip_tool=shutil.which("x86_64-w64-mingw32-strip"), signing=SIGNING,
                    ca_file=CA_FILE) == []
    path = repack(tmp_path, files, resum=False)
    assert run_check(path, BUILD / "ship" / cp.EXE) == []


@pytest.mark.parametrize("case,edit,resum,expected", CASES, ids=[c[0] for c in CASES])
def test_fault_is_found(tmp_path, case, edit, resum, expected):
    files = edit(package_files(), tmp_path)
    path = repack(tmp_path, files, resum=resum)
    # The shipped copy is the .exe in the zip, so that only the fault under test is wrong.
    ship = tmp_path / "ship.exe"
    ship.write_bytes(files.get(cp.EXE, b""))
    problems = run_check(path, ship)
    assert any(expected in p for p in problems), problems


def test_exe_other_than_the_shipped_copy(tmp_path):
    ship = tmp_path / "ship.exe"
    ship.write_bytes(without_resource((BUILD / "ship" / cp.EXE).read_bytes(), tmp_path))
    problems = run_check(repack(tmp_path, package_files(), resum=False), ship)
    assert any("is not the shipped copy" in p for p in problems), problems


def test_shipped_copy_from_another_build(tmp_path):
    # A shipped copy left from another build: the .exe with symbols strips to something else.
    stale = with_string_version((BUILD / "ship" / cp.EXE).read_bytes(), tmp_path)
    ship = tmp_path / "ship.exe"
    ship.write_bytes(stale)
    problems = cp.check(repack(tmp_path, put(cp.EXE, stale)(package_files(), tmp_path)), VERSION,
                        ship_exe=ship, build_exe=BUILD / cp.EXE, strip_tool="x86_64-w64-mingw32-strip")
    assert any("is not" in p and "stripped" in p for p in problems), problems


@pytest.mark.parametrize("fault", ["wrong sum", "no sum file"])
def test_sum_beside_the_zip(tmp_path, fault):
    path = repack(tmp_path, package_files(), resum=False, outer_sum=(fault == "wrong sum"))
    if fault == "wrong sum":
        (tmp_path / (path.name + ".sha256")).write_text(f"{'0' * 64}  {path.name}\n")
        expected = "does not match the zip"
    else:
        expected = "beside the zip"
    problems = run_check(path, BUILD / "ship" / cp.EXE)
    assert any(expected in p for p in problems), problems


def test_package_of_another_version(tmp_path):
    # The package as built, checked against a later project version: its name and its
    # resource both fall behind.
    later = VERSION.rsplit(".", 1)[0] + "." + str(int(VERSION.rsplit(".", 1)[1]) + 1)
    problems = cp.check(ZIP, later)
    assert any(f"not loxen-rtc-bridge-{later}-win-x64.zip" in p for p in problems), problems
    assert any(f"FileVersion is '{VERSION}', not '{later}'" in p for p in problems), problems


signed_only = pytest.mark.skipif(not (SIGNING or {}).get("signed"),
                                 reason="the package was built unsigned")


# (case, edit of the signed .exe, a text the problems must hold)
SIGNATURE_CASES = [
    ("altered after signing", with_string_version, "the signature does not verify"),
    ("signature removed", lambda exe, _tmp: cp.without_signature(exe), "is not signed, though"),
]


@signed_only
@pytest.mark.parametrize("case,edit,expected", SIGNATURE_CASES, ids=[c[0] for c in SIGNATURE_CASES])
def test_signature_fault_is_found(tmp_path, case, edit, expected):
    files = tamper_exe(edit)(package_files(), tmp_path)
    ship = tmp_path / "ship.exe"
    ship.write_bytes(files[cp.EXE])
    problems = cp.check(repack(tmp_path, files), VERSION, ship_exe=ship, signing=SIGNING,
                        ca_file=CA_FILE)
    assert any(expected in p for p in problems), problems


@signed_only
def test_signature_against_another_ca_or_signer(tmp_path):
    # The system's CA bundle does not hold a throwaway certificate (nor, for a real one,
    # does an empty file), and a signer other than the recorded one is named.
    empty = tmp_path / "empty.pem"
    empty.write_text("")
    problems = cp.check(ZIP, VERSION, signing=SIGNING, ca_file=empty)
    assert any("does not verify against" in p for p in problems), problems
    other = dict(SIGNING, subject="/CN=someone else")
    problems = cp.check(ZIP, VERSION, signing=other, ca_file=CA_FILE)
    assert any("not by '/CN=someone else'" in p for p in problems), problems


@signed_only
def test_signed_exe_where_the_build_recorded_none(tmp_path):
    problems = cp.check(ZIP, VERSION, signing={"signed": False, "subject": None,
                                                "timestamped": False})
    assert any("carries a signature, but the build recorded none" in p for p in problems), problems

